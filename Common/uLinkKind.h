// Which way an outside link goes (the advertising lines' and the pay
// pages' links of the client and the player): a web address to the
// desktop's browser, a "lodra://" link to the main client, anything else
// nowhere. The scheme is matched without regard to case; the link itself is
// handed on as it is.
#pragma once

#include <string_view>

constexpr std::string_view LodraLinkScheme = "lodra://";

enum class TLinkKind {
    lkRefused, // no scheme of ours: neither the browser nor the client gets it
    lkWeb,     // "http://" or "https://" with something after the scheme
    lkLodra,   // "lodra://" and whatever follows
};

TLinkKind ClassifyLink(std::string_view Link);
