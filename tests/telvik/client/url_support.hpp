#pragma once
// URLs the tests write out themselves, so known to be valid.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <string>
#include <string_view>

namespace telvik_test {

inline boost::urls::url url(std::string_view s) {
    return boost::urls::url(*boost::urls::parse_absolute_uri(s));
}

inline boost::urls::url parse(const std::string& s) {
    return boost::urls::url(*boost::urls::parse_uri(s));
}

}  // namespace telvik_test
