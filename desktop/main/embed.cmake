# Writes the table of the embedded front end (desktop/main/embedded.h): every
# file under DIST, its bytes pulled in by the assembler (.incbin), so the
# compiler never parses them. Run at each build; OUT changes only when the
# set of files or a file's bytes changed. The bytes' hashes are in OUT, so a
# compiler cache that sees only OUT still misses when a file changes.
#   cmake -DDIST=<dir> -DOUT=<file.cc> -P embed.cmake
set(_files)
if(IS_DIRECTORY "${DIST}")
  file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${DIST}" "${DIST}/*")
  list(SORT _files)
endif()

set(_asm "")
set(_decl "")
set(_table "")
set(_index 0)
foreach(_f IN LISTS _files)
  file(SHA256 "${DIST}/${_f}" _hash)
  file(SIZE "${DIST}/${_f}" _size)
  get_filename_component(_ext "${_f}" LAST_EXT)
  string(TOLOWER "${_ext}" _ext)
  set(_mime "application/octet-stream")
  foreach(_pair ".html=text/html" ".js=text/javascript" ".mjs=text/javascript" ".css=text/css"
                ".json=application/json" ".svg=image/svg+xml" ".png=image/png" ".jpg=image/jpeg"
                ".jpeg=image/jpeg" ".gif=image/gif" ".webp=image/webp" ".ico=image/x-icon"
                ".woff=font/woff" ".woff2=font/woff2" ".ttf=font/ttf" ".txt=text/plain")
    string(REPLACE "=" ";" _pair "${_pair}")
    list(GET _pair 0 _e)
    if(_e STREQUAL _ext)
      list(GET _pair 1 _mime)
    endif()
  endforeach()
  string(APPEND _asm "    \".balign 16\\n\"\n    \"morvanex_embedded_${_index}:\\n\"\n"
                     "    \".incbin \\\"${DIST}/${_f}\\\"\\n\"  // sha256 ${_hash}\n")
  string(APPEND _table "    {\"/${_f}\", \"${_mime}\", morvanex_embedded_${_index}, ${_size}},\n")
  string(APPEND _decl "extern \"C\" const unsigned char morvanex_embedded_${_index}[];\n")
  math(EXPR _index "${_index} + 1")
endforeach()

set(_text "// Written by desktop/main/embed.cmake from the built front end.\n")
string(APPEND _text "#include \"desktop/main/embedded.h\"\n\n")
if(_index GREATER 0)
  string(APPEND _text "__asm__(\n    \".section .rodata\\n\"\n${_asm}    \".previous\\n\");\n\n${_decl}\n")
endif()
string(APPEND _text "namespace desktop::main {\n\n")
if(_index GREATER 0)
  string(APPEND _text "namespace {

const EmbeddedFile kFiles[] = {
${_table}};

}  // namespace

const EmbeddedFile* FindEmbedded(std::string_view path) {
  if (path.empty() || path == \"/\") path = \"/index.html\";
  for (const EmbeddedFile& f : kFiles)
    if (f.Path == path) return &f;
  return nullptr;
}

size_t EmbeddedCount() { return sizeof(kFiles) / sizeof(kFiles[0]); }
")
else()
  string(APPEND _text "const EmbeddedFile* FindEmbedded(std::string_view) { return nullptr; }

size_t EmbeddedCount() { return 0; }
")
endif()
string(APPEND _text "\n}  // namespace desktop::main\n")
file(WRITE "${OUT}.tmp" "${_text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
