#include "uLinkKind.h"

#include "Platform/Base/Text.h"

namespace {

bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
    return Text.size() >= Prefix.size() && Platform::SameText(Text.substr(0, Prefix.size()), Prefix);
}

} // namespace

TLinkKind ClassifyLink(std::string_view Link) {
    if (StartsWithNoCase(Link, LodraLinkScheme)) return TLinkKind::lkLodra;
    // A bare scheme names no page: the browser would only show an error.
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
        if (StartsWithNoCase(Link, scheme) && Link.size() > scheme.size()) return TLinkKind::lkWeb;
    return TLinkKind::lkRefused;
}
