# Warning and sanitizer flags shared by every target of the project.
add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
                    -Wunused -Woverloaded-virtual -Wformat=2)
if(TOLVARIN_WERROR)
  add_compile_options(-Werror)
endif()
if(TOLVARIN_SANITIZE)
  # -fno-sanitize-recover: undefined behaviour ends the test that met it, as an ASan report
  # does, instead of printing a line that a passing test would hide.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()
