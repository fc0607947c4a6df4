# The warnings every C++ target is built with: the extensions' and the test programs'.
function(quor_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers)
endfunction()
