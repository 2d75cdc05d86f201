/*
 * These tests pin down how Linux ownership and permissions are expressed in Windows security
 * terms. User and group ids become SID text, a narrow form of SDDL is parsed into access entries,
 * and mode bits with an optional POSIX ACL become entries of the same kind. The functions under
 * test get all their input as arguments, so no file or account is needed. Parsers are tried with
 * near misses, since input they do not fully understand must be refused.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/identity.h"
#include "platform/linux/posix.h"
#include "platform/security.h"

namespace vpn {
namespace {

// Id 0 maps to the well-known SIDs for the system account and the administrators group. Other ids
// are appended to separate prefixes, so user 100 and group 100 never share a SID.
TEST(Identities, MapUsersAndGroupsToSidText) {
    EXPECT_EQ(sid_for_user(0), "S-1-5-18");
    EXPECT_EQ(sid_for_user(1000), "S-1-22-1-1000");
    EXPECT_EQ(sid_for_user(4294967294u), "S-1-22-1-4294967294");
    EXPECT_EQ(sid_for_group(0), "S-1-5-32-544");
    EXPECT_EQ(sid_for_group(100), "S-1-22-2-100");
}

// The limits are tested on both sides: 15 numbers after the authority pass and 16 fail, and
// 4294967295 passes while 4294967296 no longer fits in 32 bits. At least one number must follow
// the authority.
TEST(SidText, AcceptsOnlyWellFormedSids) {
    for (const char* good : {"S-1-5-18", "S-1-5-32-544", "S-1-1-0", "S-1-5-21-1-2-3-1001",
                             "S-1-22-1-4294967295", "S-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
        EXPECT_TRUE(is_valid_sid_text(good)) << good;
    }
    for (const char* bad : {"", "S-1", "S-1-", "S-1-5", "S-1-5-", "S-1-5--18", "s-1-5-18",
                            "S-2-5-18", "S-1-5-18 ", "S-1-5-x", "S-1-5-12345678901",
                            "S-1-5-4294967296", "S-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16-17"}) {
        EXPECT_FALSE(is_valid_sid_text(bad)) << bad;
    }
}

TEST(Sddl, ReadsTheProtectedOwnerOnlyForm) {
    auto parsed = parse_sddl("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-22-1-1000)");
    ASSERT_TRUE(parsed.has_value());
    const SecurityDescriptor& d = parsed.value();
    EXPECT_TRUE(d.dacl_protected);
    EXPECT_EQ(d.sddl, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-22-1-1000)");
    constexpr std::uint8_t inherit = ace_flags::object_inherit | ace_flags::container_inherit;
    ASSERT_EQ(d.dacl.size(), 2u);
    // The alias SY is expanded to its full SID in the entry, while the sddl field keeps the text
    // as given.
    EXPECT_EQ(d.dacl[0], (Ace{AceType::Allow, inherit, access::file_all_access, "S-1-5-18"}));
    EXPECT_EQ(d.dacl[1], (Ace{AceType::Allow, inherit, access::file_all_access, "S-1-22-1-1000"}));
}

// Several of these are valid SDDL elsewhere, such as the BA alias or a deny entry. They are
// refused as a whole with one error, so no descriptor is ever half applied.
TEST(Sddl, RefusesEverythingOutsideTheSubset) {
    for (const char* text : {
             "",
             "D:P",
             "D:(A;OICI;FA;;;SY)",
             "D:PAI(A;OICI;FA;;;SY)",
             "O:SYD:P(A;OICI;FA;;;SY)",
             "D:P(D;OICI;FA;;;SY)",
             "D:P(A;CI;FA;;;SY)",
             "D:P(A;OICI;GA;;;SY)",
             "D:P(A;OICI;FA;;;BA)",
             "D:P(A;OICI;FA;;;S-1-5-)",
             "D:P(A;OICI;FA;;;SY",
             "D:P(A;OICI;FA;;;SY)x",
             "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;S-1-5-18)(",
         }) {
        auto parsed = parse_sddl(text);
        ASSERT_TRUE(parsed.is_error()) << text;
        EXPECT_EQ(parsed.error(), codes::permission_denied) << text;
    }
}

TEST(ModeMapping, GrantsFollowTheModeBits) {
    using linux_layer::aces_from_mode;
    constexpr std::uint32_t write = access::file_write_data | access::file_append_data |
                                    access::file_write_attributes | access::file_write_ea;

    // The entries come in the order owner, group, other. With 0755 only the owner may write,
    // delete children or change permissions.
    auto aces = aces_from_mode(0, 0, 0755, true);
    ASSERT_EQ(aces.size(), 3u);
    EXPECT_EQ(aces[0].sid, "S-1-5-18");
    EXPECT_EQ(aces[0].mask & (write | access::file_delete_child | access::write_dac),
              write | access::file_delete_child | access::write_dac);
    EXPECT_EQ(aces[1].sid, "S-1-5-32-544");
    EXPECT_EQ(aces[2].sid, "S-1-1-0");
    for (const Ace& ace : {aces[1], aces[2]}) {
        EXPECT_EQ(ace.type, AceType::Allow);
        EXPECT_EQ(ace.mask & (write | access::file_delete_child | access::write_dac), 0u);
        EXPECT_NE(ace.mask & access::file_read_data, 0u);
        EXPECT_NE(ace.mask & access::file_execute, 0u);
    }

    // Owner without any bits still controls the mode; "other" write on a folder deletes entries.
    aces = aces_from_mode(1000, 1000, 0002, true);
    EXPECT_EQ(aces[0].mask, access::write_dac);
    // A class without permissions still gets an entry with an empty mask, so the positions stay
    // fixed.
    EXPECT_EQ(aces[1].mask, 0u);
    EXPECT_EQ(aces[2].mask, write | access::file_delete_child);
    // On a file there is no child to delete.
    EXPECT_EQ(aces_from_mode(1000, 1000, 0020, false)[1].mask, write);
}

TEST(ModeMapping, AccessAclNamesExtraPrincipalsUnderItsMask) {
    // Version 2; user_obj rwx, user 1234 rw-, group_obj r-x, group 77 rwx, mask r-x, other ---.
    std::vector<std::uint8_t> xattr = {2, 0, 0, 0};
    // Appends one 8-byte entry, low byte first: tag (2), permissions (2), id (4). Id 1234 becomes
    // D2 04 00 00.
    auto add = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
        for (int i = 0; i < 2; ++i)
            xattr.push_back(static_cast<std::uint8_t>(tag >> (8 * i)));
        for (int i = 0; i < 2; ++i)
            xattr.push_back(static_cast<std::uint8_t>(perm >> (8 * i)));
        for (int i = 0; i < 4; ++i)
            xattr.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
    };
    add(0x01, 7, 0xFFFFFFFF);
    add(0x02, 6, 1234);
    add(0x04, 5, 0xFFFFFFFF);
    add(0x08, 7, 77);
    // The mask starts with all bits set, so it takes nothing away in the first pass.
    add(0x10, 7, 0xFFFFFFFF);
    add(0x20, 0, 0xFFFFFFFF);
    auto acl = linux_layer::parse_posix_acl(xattr);
    ASSERT_TRUE(acl.has_value());
    ASSERT_EQ(acl->size(), 6u);

    auto aces = linux_layer::aces_from_mode(0, 0, 0770, true, *acl);
    std::map<std::string, std::uint32_t> by_sid;
    for (const Ace& ace : aces)
        by_sid[ace.sid] = ace.mask;
    EXPECT_NE(by_sid.at("S-1-22-1-1234") & access::file_write_data, 0u);
    EXPECT_NE(by_sid.at("S-1-22-2-77") & access::file_write_data, 0u);
    // The owning group gets r-x from its own ACL entry although the mode says 0770, because with
    // an ACL the group bits of the mode stand for the mask.
    EXPECT_EQ(by_sid.at("S-1-5-32-544") & access::file_write_data, 0u);

    // A mask without write takes write away from every named entry.
    xattr[4 + 8 * 4 + 2] = 5;
    // The byte changed above is number 38: a 4-byte header, four entries of 8, and the 2-byte tag
    // of the mask. User 1234 drops from rw- to r--, and group 77 from rwx to r-x.
    aces = linux_layer::aces_from_mode(0, 0, 0750, true, *linux_layer::parse_posix_acl(xattr));
    for (const Ace& ace : aces) {
        // The owner is left out because the mask does not limit the owner's entry.
        if (ace.sid != "S-1-5-18") {
            EXPECT_EQ(ace.mask & access::file_write_data, 0u) << ace.sid;
        }
    }

    // An entry cut short and an unknown version both give no ACL at all.
    EXPECT_FALSE(linux_layer::parse_posix_acl(std::vector<std::uint8_t>{2, 0, 0, 0, 1}));
    EXPECT_FALSE(linux_layer::parse_posix_acl(std::vector<std::uint8_t>{1, 0, 0, 0}));
}

}  // namespace
}  // namespace vpn
