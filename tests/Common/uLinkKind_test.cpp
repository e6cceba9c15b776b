// Where a link goes: the scheme decides in any case, a bare web scheme and
// everything else is refused.
#include "uLinkKind.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

TEST(LinkKind, TheSchemeInAnyCaseDecidesAndEverythingElseIsRefused) {
    const std::vector<std::pair<std::string, TLinkKind>> cases = {
        {"http://sim/pay.aspx?gid=5", TLinkKind::lkWeb},
        {"HTTPS://Sim/Pay", TLinkKind::lkWeb},
        {"hTtP://x", TLinkKind::lkWeb},
        {"lodra://1001|星海弹珠|http://sim/1001/", TLinkKind::lkLodra},
        {"LODRA://123|Name|URL", TLinkKind::lkLodra},
        {"Lodra://", TLinkKind::lkLodra},
        {"http://", TLinkKind::lkRefused},
        {"https://", TLinkKind::lkRefused},
        {"file:///etc/passwd", TLinkKind::lkRefused},
        {"javascript:alert(1)", TLinkKind::lkRefused},
        {"/usr/bin/xterm", TLinkKind::lkRefused},
        {" http://sim/", TLinkKind::lkRefused},
        {"www.example.com/http://", TLinkKind::lkRefused},
        {"x-lodra://1|a|b", TLinkKind::lkRefused},
        {"", TLinkKind::lkRefused},
    };
    for (const auto& [link, kind] : cases)
        EXPECT_EQ(ClassifyLink(link), kind) << link;
}
