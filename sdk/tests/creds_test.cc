/*
 * Runs BuildClientCredOption on credential files in a temporary directory and compares the whole
 * error message, paths included. Before each case the fixture writes a new valid set, and the
 * case's spoil step then damages it. Cases that damage two files show which is reported first: a
 * missing app certificate or app key comes ahead of a missing box certificate.
 */
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "boxsim/box/pki.h"
#include "gtest/gtest.h"
#include "zozurid/sdk/gateway.h"

namespace zozurid::sdk {
namespace {

namespace fs = std::filesystem;

class BuildClientCredOptionTest : public ::testing::Test {
 protected:
  // A fresh directory holding three valid credential files.
  void Fresh() {
    // The first call makes the directory and later ones empty it under the same path, so messages
    // built from that path stay right for every case.
    if (dir_.empty()) {
      // mkdtemp writes the final name over the X characters, so this must be a writable array and
      // not a pointer to a literal.
      char tmpl[] = "/tmp/zozurid-creds-XXXXXX";
      ASSERT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
    } else {
      fs::remove_all(dir_);
      fs::create_directory(dir_);
    }
    absl::StatusOr<boxsim::Pki> pki = boxsim::MakePki();
    ASSERT_TRUE(pki.ok()) << pki.status();
    // The set is replaced on each call. Spoil steps read pki_ when they run, so they get the
    // certificates of their own case.
    pki_.emplace(std::move(*pki));
    Write("box.crt", pki_->box_crt());
    Write("app.crt", pki_->app_crt());
    Write("app.key", pki_->app_key());
  }
  void TearDown() override { fs::remove_all(dir_); }
  void SetUp() override { Fresh(); }

  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is flushed before
    // Build reads the file.
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << text;
  }
  absl::StatusOr<DialOption> Build() {
    return BuildClientCredOption(dir_ / "box.crt", dir_ / "app.key", dir_ / "app.crt");
  }

  fs::path dir_;
  std::optional<boxsim::Pki> pki_;
};

TEST_F(BuildClientCredOptionTest, FailuresComeInOrder) {
  // A second, unrelated set: its app key does not fit the app certificate under test, and its box
  // certificate serves as an extra valid block.
  absl::StatusOr<boxsim::Pki> other = boxsim::MakePki();
  ASSERT_TRUE(other.ok());
  const std::string d = dir_.string();
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::string want;  // the error message; empty for success
  } cases[] = {
      {"valid", [] {}, ""},
      {"app cert and box cert missing",
       [&] { fs::remove(dir_ / "app.crt"); fs::remove(dir_ / "box.crt"); },
       "open " + d + "/app.crt: no such file or directory"},
      {"app cert is a directory",
       [&] { fs::remove(dir_ / "app.crt"); fs::create_directory(dir_ / "app.crt"); },
       "read " + d + "/app.crt: is a directory"},
      {"app cert empty", [&] { Write("app.crt", ""); },
       "no certificate found in " + d + "/app.crt"},
      {"key missing and box cert missing",
       [&] { fs::remove(dir_ / "app.key"); fs::remove(dir_ / "box.crt"); },
       "open " + d + "/app.key: no such file or directory"},
      {"key file holds a certificate", [&] { Write("app.key", pki_->box_crt()); },
       "no private key found in " + d + "/app.key"},
      {"key of another certificate", [&] { Write("app.key", other->app_key()); },
       "private key in " + d + "/app.key does not match the certificate in " + d +
           "/app.crt"},
      {"box cert missing", [&] { fs::remove(dir_ / "box.crt"); },
       "open " + d + "/box.crt: no such file or directory"},
      {"box cert holds only other blocks", [&] { Write("box.crt", pki_->app_key()); },
       "no usable certificate found in " + d + "/box.crt"},
      {"box cert without PEM", [&] { Write("box.crt", "not pem"); },
       "no usable certificate found in " + d + "/box.crt"},
      {"box cert with a broken block before a good one",
       [&] {
         // AAAA is valid base64 for three zero bytes, so the first block decodes as PEM but is no
         // certificate. Success shows that such a block is passed over when usable ones follow.
         Write("box.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" +
                              other->box_crt() + pki_->box_crt());
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restoring all three files first keeps the damage of one case out of the next.
    Fresh();
    c.spoil();
    absl::StatusOr<DialOption> option = Build();
    if (c.want.empty()) {
      ASSERT_TRUE(option.ok()) << option.status();
      EXPECT_NE(option->creds, nullptr);
    } else {
      ASSERT_FALSE(option.ok());
      EXPECT_EQ(option.status().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace zozurid::sdk
