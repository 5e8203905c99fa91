// The feed's rules on their own: the endpoints' placeholders, the release manifest's two
// forms and its messages, the addresses the updater reaches, the package's file name and the
// package's signed version held against the release and the running version.

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/update_release.hpp"
#include "updater/feed.hpp"
#include "updater/package.hpp"
#include "util/json.hpp"

using namespace tavvel_lib::updater;

namespace {

// Runs tables of inputs against the updater's functions directly, without a feed or a request:
// manifests are JSON literals, and only the last test writes a file. The manifest tests hand a
// body and a platform key to read_release and compare either the fields it returns or its exact
// error text. The last test chains the steps a release goes through: a file is signed, its
// manifest is read by read_release, and verify_package weighs the two against a running version.
// This constant serves the placeholder test alone; the others pass their platform key as text.
const FeedPlaceholders kMachine{"linux", "aarch64", "1.6.1"};

TEST(FeedEndpoints, PlaceholdersAreReplacedInPlainAndPercentEncodedForm) {
    // The second row mixes %7B and %7b even within one pair of braces, as percent-encoding takes
    // hex digits in either case. The third repeats a placeholder with nothing between, giving
    // linuxlinux. In the last row the two braces nearest the name are the ones taken, so
    // {{{target}}} becomes {linux}; pairing the first two instead would look for a name starting
    // with a brace.
    const std::pair<std::string, std::string> cases[] = {
        {"https://a.test/updates/{{target}}/{{arch}}/{{current_version}}",
         "https://a.test/updates/linux/aarch64/1.6.1"},
        {"https://a.test/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/%7B%7bcurrent_version%7d%7D",
         "https://a.test/linux/aarch64/1.6.1"},
        {"https://a.test/latest.json?v={{current_version}}&t={{target}}{{target}}",
         "https://a.test/latest.json?v=1.6.1&t=linuxlinux"},
        // Unknown names, half-open braces and a lone encoded brace stay as written.
        {"https://a.test/{{version}}/{{target}/{target}}/%7B%7Barch",
         "https://a.test/{{version}}/{{target}/{target}}/%7B%7Barch"},
        {"https://a.test/{{{target}}}", "https://a.test/{linux}"},
    };
    for (const auto& [endpoint, expected] : cases)
        EXPECT_EQ(expand_endpoint(endpoint, kMachine), expected) << endpoint;
    // Target and architecture joined by a hyphen form the key under which a manifest lists its
    // platforms.
    EXPECT_EQ(platform_key(kMachine), "linux-aarch64");
    // Only the target is compared, because the architecture depends on the machine running the
    // test.
    EXPECT_EQ(this_machine("2.0.0").target, "linux");
}

TEST(FeedManifest, BothFormsAreRead) {
    // Two platforms are listed and the key names one of them, so a reader that took whichever
    // entry came first could return a.tar.gz and fail below.
    auto platforms =
        read_release(R"({"version":"1.7.0","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z",
        "platforms":{"linux-x86_64":{"url":"https://cdn.test/a.tar.gz","signature":"c2ln"},
                     "linux-aarch64":{"url":"https://cdn.test/b.tar.gz","signature":"b3RoZXI="}}})",
                     "linux-aarch64");
    ASSERT_TRUE(platforms) << platforms.error().message();
    EXPECT_EQ(platforms->version, "1.7.0");
    EXPECT_EQ(platforms->url, "https://cdn.test/b.tar.gz");
    // The signature is passed on as the Base64 text it came in; decoding is left to
    // read_signature.
    EXPECT_EQ(platforms->signature, "b3RoZXI=");
    EXPECT_EQ(platforms->notes, "Fixes");
    EXPECT_EQ(platforms->pub_date, "2026-12-01T00:00:00Z");

    // Here `name` stands in for `version`, and without `platforms` the top-level url and signature
    // count for the platform asked for.
    auto top =
        read_release(R"({"name":"2.0.0-rc.1","url":"https://x.test/p.tar.gz","signature":"cw=="})",
                     "linux-x86_64");
    ASSERT_TRUE(top) << top.error().message();
    EXPECT_EQ(top->version, "2.0.0-rc.1");
    // The pre-release part is split at its dots and each piece stays a string, the number
    // included.
    EXPECT_EQ(top->parsed.pre, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(top->url, "https://x.test/p.tar.gz");
    EXPECT_FALSE(top->notes);
}

TEST(FeedManifest, WhatIsMissingOrWrongIsSaid) {
    // The row with "1.7" fails because a semantic version needs three numbers. The last row lacks
    // url and signature too, yet the repeated key is what gets reported: a manifest with two
    // versions is refused as a whole, not read with one of them.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"version":"1.7.0","signature":"cw=="})",
         "the `url` field was not set on the updater response"},
        {R"({"version":"1.7.0","url":"https://x.test/p.tar.gz"})",
         "the `signature` field was not set on the updater response"},
        {R"({"version":"1.7.0","platforms":{"linux-x86_64":{"signature":"cw=="}}})",
         "the `url` field was not set on the updater response"},
        {R"({"version":"1.7.0","platforms":{"linux-x86_64":{"url":"https://x.test/p"}}})",
         "the `signature` field was not set on the updater response"},
        {R"({"version":"1.7.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
         "The update feed offers no package for linux-x86_64."},
        {R"({"url":"u","signature":"s"})", "The update feed's answer names no version."},
        {R"({"version":"1.7","url":"u","signature":"s"})",
         "The update feed names \"1.7\", which is not a version."},
        {R"([1,2])", "The update feed's answer is not a release manifest."},
        {R"({"version":"1.7.0","version":"1.8.0"})",
         "The update feed's answer is not a release manifest: duplicate field `version`"},
    };
    for (const auto& [body, message] : cases) {
        auto r = read_release(body, "linux-x86_64");
        // An error can only be read from a failed result, so a body that is accepted by mistake
        // ends the test here.
        ASSERT_FALSE(r) << body;
        EXPECT_EQ(r.error().message(), message) << body;
    }
}

TEST(FeedAddresses, OnlyHttpsAndLoopbackHttpWhenAdmitted) {
    const std::tuple<std::string, bool, bool> cases[] = {
        {"https://cdn.tavvel.com/p.tar.gz", false, true},
        {"http://cdn.tavvel.com/p.tar.gz", false, false},
        {"http://cdn.tavvel.com/p.tar.gz", true, false},
        {"http://127.0.0.1:8080/p.tar.gz", false, false},
        {"http://127.0.0.1:8080/p.tar.gz", true, true},
        {"http://localhost/p", true, true},
        {"file:///etc/passwd", true, false},
        {"ftp://127.0.0.1/p", true, false},
    };
    for (const auto& [url, loopback, admitted] : cases)
        EXPECT_EQ(static_cast<bool>(admitted_address(url, loopback)), admitted)
            << url << " loopback " << loopback;
}

TEST(FeedPackage, FileNameIsTheLastSegmentDecoded) {
    // Query and fragment are no part of the name. An address without a path, or ending in a slash,
    // gives an empty name and does not fall back on the host or folder. The cut-off escape in x%2
    // stays as written.
    const std::pair<std::string, std::string> cases[] = {
        {"https://cdn.test/r/tavvel-1.7.0-linux-x86_64.tar.gz", "tavvel-1.7.0-linux-x86_64.tar.gz"},
        {"https://cdn.test/r/a%20b.tar.gz?sig=1#x", "a b.tar.gz"},
        {"https://cdn.test", ""},
        {"https://cdn.test/dir/", ""},
        {"https://cdn.test/x%2", "x%2"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(package_file_name(url), name) << url;
}

TEST(FeedPackage, TheSignedVersionMustBeTheReleasesAndNewerThanTheRunningOne) {
    tavvel_test::TempDir dir("tavvel-verify");
    tavvel_test::MinisignKey key;
    const auto public_key = read_public_key(key.public_base64());
    ASSERT_TRUE(public_key) << public_key.error().message();
    // One name is used for the file, the last segment of the address and the signed comment, so a
    // mismatch in a row below can come from the versions only.
    const std::string name = "tavvel-linux-x86_64.tar.gz";
    const auto file = dir / name;
    tavvel_test::write_file(file, "the package's bytes");
    const std::string mismatch(kSignatureMismatch), not_newer(kNotNewer);
    struct Case {
        std::string signed_version, offered, running, message;  // message empty: accepted
    };
    // A pre-release sorts before its release, so 1.6.1 is newer than 1.6.1-rc.1 and is accepted.
    // The last row shows which check wins: the signed 1.6.1 is not newer than the running 1.6.1,
    // but it also differs from the offered 1.7.0, and the mismatch is reported.
    const Case cases[] = {
        {"1.6.1", "1.6.1", "1.6.1", not_newer},
        {"1.6.0", "1.6.0", "1.6.1", not_newer},
        {"1.6.2", "1.6.2", "1.6.1", ""},
        {"1.6.1", "1.6.1", "1.6.1-rc.1", ""},
        // The manifest and the signature disagree: whichever is older, that is what is said.
        {"1.5.0", "1.7.0", "1.6.1", mismatch},
        {"1.7.0", "1.5.0", "1.6.1", mismatch},
        {"1.6.1", "1.7.0", "1.6.1", mismatch},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signed_version + " offered as " + c.offered + " to " + c.running);
        const tavvel_lib::Json manifest = {
            {"version", c.offered},
            {"url", "https://cdn.test/r/" + name},
            {"signature", key.sign(file, "version:" + c.signed_version + " file:" + name)}};
        const auto release = read_release(manifest.dump(), "linux-x86_64");
        ASSERT_TRUE(release) << release.error().message();
        // Filled in by hand in place of a download. The version is the one offered, never the
        // signed one, which verify_package has to find in the signature's comment. A newly opened
        // descriptor for each row starts reading at offset 0.
        Package package;
        package.fd = tavvel_lib::util::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        package.size = std::filesystem::file_size(file);
        package.version = c.offered;
        const auto running = tavvel_lib::util::parse_semver(c.running);
        ASSERT_TRUE(running);
        const auto st = verify_package(package, *public_key, *release, *running);
        // Success is turned into an empty string, so one comparison covers accepted and refused
        // rows alike.
        EXPECT_EQ(st ? std::string() : st.error().message(), c.message);
    }
}

}  // namespace
