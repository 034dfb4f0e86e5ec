#pragma once
// The gzip-compressed assets; the build generates their definitions from assets/.
#include <cstddef>

namespace veyrun::assetsdata {

extern const unsigned char index_html[];
extern const size_t index_html_size;
extern const unsigned char veyrun_js[];
extern const size_t veyrun_js_size;
extern const unsigned char veyrun_css[];
extern const size_t veyrun_css_size;

}  // namespace veyrun::assetsdata
