// Boost.URL's compiled part: Debian ships it only as headers, to be built once
// into the program that uses it (here for percent-decoding request paths).
#include <boost/url/src.hpp>
