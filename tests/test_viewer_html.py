"""`quor traces view`: one HTML file that needs no network, checked in a real headless browser
(Chromium, when installed: .ci/run installs it) for its call tree, search and focus."""

from __future__ import annotations

import html
import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from quor import _quor

CHROMIUM = next(
    (path for path in map(shutil.which, ("chromium", "chromium-browser", "google-chrome")) if path), None
)
needs_browser = pytest.mark.skipif(
    CHROMIUM is None, reason="no Chromium installed (.ci/run installs the Debian package)"
)
# How the page shows the frame left by ValueError("free"): with the exception where the recording
# has it (3.12+, through the monitoring API), as "raised" elsewhere.
RAISED = "ValueError('free')" if _quor._monitoring_backend() else "raised"

PROGRAM = """
    class Cart:
        def __init__(self, items):
            self.items = items

        def total(self):
            return sum(price(item) for item in self.items)

    def price(item):
        if item == "gift":
            raise ValueError("free")
        return len(item)

    def main():
        cart = Cart(["tea", "cake"])
        try:
            price("gift")
        except ValueError:
            pass
        return cart.total()

    main()
"""


def quor(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-m", "quor", *args], cwd=cwd, capture_output=True, text=True, timeout=60
    )


@pytest.fixture(scope="module")
def page(tmp_path_factory: pytest.TempPathFactory) -> Path:
    directory = tmp_path_factory.mktemp("viewer")
    (directory / "shop.py").write_text(textwrap.dedent(PROGRAM), encoding="utf-8")
    assert quor("run", "shop.py", cwd=directory).returncode == 0
    result = quor("traces", "view", "-o", "trace.html", cwd=directory)
    assert result.returncode == 0, result.stderr
    assert "open it in a browser: file://" in result.stdout
    return directory / "trace.html"


def test_the_page_is_self_contained(page):
    text = page.read_text(encoding="utf-8")
    # Nothing to fetch: no external scripts, styles, images or links, and the page forbids them.
    assert not re.search(r"""(src|href)\s*=|@import|url\(|https?://""", text)
    assert "default-src 'none'" in text
    assert "__main__.Cart.total" in text and f'"raised":"{RAISED}"' in text


def test_export_format_html_writes_the_same_page(page):
    directory = page.parent
    assert quor("traces", "export", "--format", "html", "-o", "export.html", cwd=directory).returncode == 0
    assert (directory / "export.html").read_text(encoding="utf-8") == page.read_text(encoding="utf-8")


def browse(page: Path, fragment: str, *extra: str) -> str:
    result = subprocess.run(
        [
            CHROMIUM,
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--hide-scrollbars",
            "--virtual-time-budget=3000",
            *extra,
            page.as_uri() + fragment,
        ],
        capture_output=True,
        text=True,
        timeout=90,
        # The browser is not ours to check: keep the sanitizer runtimes of `make asan` out of it.
        env={
            key: value
            for key, value in os.environ.items()
            if key not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
        },
    )
    assert result.returncode == 0, result.stderr
    return result.stdout


@needs_browser
class TestInABrowser:
    def test_the_tree_shows_calls_values_and_exceptions(self, page):
        dom = browse(page, "", "--dump-dom")
        assert 'data-ready="true"' in dom  # the script ran to its end
        rows = re.findall(r'<div class="node[^"]*" data-kind="(\w+)">(.*?)</div>', dom)
        text = [html.unescape(re.sub(r"<[^>]+>", "", row)) for _, row in rows]
        assert any("__main__.main()" in row and "→ 7" in row for row in text)
        assert any("__main__.price(item='gift')" in row and f"✗ {RAISED}" in row for row in text)
        assert any(
            kind == "class" and "class __main__.Cart" in row
            for kind, row in zip((kind for kind, _ in rows), text)
        )
        assert dom.count('class="bar') >= 4  # the timeline draws the calls

    @pytest.mark.parametrize(
        "query, matches, resumed",
        [("price", 3, 0), ("gift", 1, 0), ("genexpr", 3, 2), ("nothing-like-this", 0, 0)],
    )
    def test_search_finds_reveals_and_marks_calls(self, page, query, matches, resumed):
        dom = browse(page, f"#search={query}", "--dump-dom")
        shown = f"{matches} match" + ("" if matches == 1 else "es")
        assert f'id="matches">{shown}<' in dom
        found = re.findall(r'<div class="node match[^"]*" data-kind="(\w+)">', dom)
        assert len(found) == matches and found.count("resume") == resumed

    def test_focus_shows_one_call_and_what_it_made(self, page):
        dom = browse(page, "#focus=Cart.total", "--dump-dom")
        names = [html.unescape(name) for name in re.findall(r'<span class="name">([^<]*)</span>', dom)]
        assert names[0] == "__main__.Cart.total" and "__main__.main" not in names
        assert "Cart.total.<locals>.<genexpr>" in names[1] and 'id="focusbar" style="display: block;"' in dom

    def test_screenshot(self, page, tmp_path):
        shot = tmp_path / "viewer.png"
        browse(page, "#search=price", f"--screenshot={shot}", "--window-size=1200,700")
        data = shot.read_bytes()
        assert data.startswith(b"\x89PNG") and len(data) > 20_000  # a drawn page, not a blank one
