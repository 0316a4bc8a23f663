// The parts of HTTP requests that the console reads by itself: the query
// string, the Cookie header, Accept-Encoding and Authorization.
#pragma once
#include <map>
#include <string>
#include <string_view>

// %XX and "+" decoded.
std::string PercentDecode(std::string_view s);
// "a=1&b=x%20y" as a map; a key without "=" maps to "".
std::map<std::string, std::string> ParseQuery(std::string_view q);
// The value of cookie name in a Cookie header; empty when absent.
std::string CookieValue(std::string_view header, std::string_view name);
// Whether an Accept-Encoding value takes gzip: named, or "*" when gzip is
// not named, in either case without q=0.
bool AcceptsGzip(std::string_view header);
// The token of an Authorization header of the scheme "Bearer" (any case);
// empty for another scheme or no token.
std::string BearerToken(std::string_view header);
