# Warnings for our own targets only; third-party headers come in as system
# includes and stay quiet.
function(q816_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(Q816_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
