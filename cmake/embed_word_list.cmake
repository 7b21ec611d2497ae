# Writes the recovery phrase word list (one word a line) as a C++ array, so the
# library carries it and needs no data file at run time.
# Usage: cmake -DINPUT=<english.txt> -DOUTPUT=<file.cpp> -P embed_word_list.cmake
file(STRINGS ${INPUT} words)
list(LENGTH words count)
if(NOT count EQUAL 2048)
  message(FATAL_ERROR "${INPUT} holds ${count} words, not 2048")
endif()
set(body "")
foreach(word IN LISTS words)
  if(NOT word MATCHES "^[a-z]+$")
    message(FATAL_ERROR "${INPUT} holds a line that is not one lower-case word: ${word}")
  endif()
  string(APPEND body "    \"${word}\",\n")
endforeach()
file(WRITE ${OUTPUT}.tmp
"// Generated at build time from portable_key_vault/data/english.txt; do not edit.
#include <array>
#include <string_view>

namespace corvanthel::portable_key_vault {

extern const std::array<std::string_view, 2048> english_word_list;
const std::array<std::string_view, 2048> english_word_list{
${body}};

} // namespace corvanthel::portable_key_vault
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
