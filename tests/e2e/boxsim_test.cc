// The fake box must itself be right for the end-to-end tests to mean
// anything: these tests drive it with a plain gRPC client.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "boxsim/boxsim.h"
#include "common/end_device.grpc.pb.h"
#include "localdevice/notification.grpc.pb.h"
#include "localdevice/permission.grpc.pb.h"

namespace {

namespace ld = ::cloud::zozurid::apis::localdevice;
namespace common = ::cloud::zozurid::apis::common;

template <typename T>
T Must(absl::StatusOr<T> v) {
  EXPECT_TRUE(v.ok()) << v.status();
  if (!v.ok()) std::abort();
  return *std::move(v);
}

boxsim::AppCertOptions App(boxsim::KeyType type, boxsim::KeyFormat format,
                           std::vector<std::string> serials = {"APP-0001-ZRZ"}) {
  boxsim::AppCertOptions o;
  o.key_type = type;
  o.key_format = format;
  o.serial_numbers = std::move(serials);
  return o;
}

// RSA signatures must be the raw PKCS#1 type-1 block over the message: the
// public operation gives the message back, with no DigestInfo around it.
std::string RsaRecover(const std::string& cert_pem, const std::string& sig) {
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_PKEY* key = X509_get_pubkey(cert);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::string out(512, '\0');
  size_t len = out.size();
  bool ok = EVP_PKEY_verify_recover_init(ctx) > 0 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
            EVP_PKEY_verify_recover(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                                    reinterpret_cast<const unsigned char*>(sig.data()),
                                    sig.size()) > 0;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(key);
  X509_free(cert);
  out.resize(ok ? len : 0);
  return ok ? out : "<recover failed>";
}

TEST(Pki, AppCertificateSerialNumberAndKeyForms) {
  struct Case {
    const char* name;
    boxsim::AppCertOptions app;
    std::string want_serial;
    std::string want_label;
  };
  const Case cases[] = {
      {"ed25519", App(boxsim::KeyType::kEd25519, boxsim::KeyFormat::kPkcs8),
       "APP-0001-ZRZ", "-----BEGIN PRIVATE KEY-----"},
      {"rsa pkcs8", App(boxsim::KeyType::kRsa2048, boxsim::KeyFormat::kPkcs8),
       "APP-0001-ZRZ", "-----BEGIN PRIVATE KEY-----"},
      {"rsa pkcs1 two serials",
       App(boxsim::KeyType::kRsa2048, boxsim::KeyFormat::kPkcs1, {"FIRST", "LAST"}),
       "LAST", "-----BEGIN RSA PRIVATE KEY-----"},
      {"rsa no serial", App(boxsim::KeyType::kRsa2048, boxsim::KeyFormat::kPkcs8, {}), "",
       "-----BEGIN PRIVATE KEY-----"},
      {"utf8 serial",
       App(boxsim::KeyType::kEd25519, boxsim::KeyFormat::kPkcs8, {"Zir\xc3\xb6z-7"}),
       "Zir\xc3\xb6z-7", "-----BEGIN PRIVATE KEY-----"},
  };
  auto ca = Must(boxsim::Authority::Create("ca"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxsim::CertKey app = Must(ca.IssueApp(c.app));
    EXPECT_EQ(app.key_pem.rfind(c.want_label, 0), 0u) << app.key_pem;
    EXPECT_EQ(Must(boxsim::SubjectSerialNumber(app.cert_pem)), c.want_serial);

    std::string sig = Must(boxsim::SignRaw(app.key_pem, c.want_serial));
    EXPECT_TRUE(boxsim::VerifyRaw(app.cert_pem, c.want_serial, sig).ok());
    EXPECT_FALSE(boxsim::VerifyRaw(app.cert_pem, c.want_serial + "x", sig).ok());
    if (c.app.key_type == boxsim::KeyType::kRsa2048) {
      EXPECT_EQ(sig.size(), 256u);
      EXPECT_EQ(RsaRecover(app.cert_pem, sig), c.want_serial);
    } else {
      EXPECT_EQ(sig.size(), 64u);
    }
  }
}

// What the PKI writes is what OpenSSL itself writes for the same keys: each
// private key as OpenSSL encodes it again, each certificate's public key
// as OpenSSL encodes that key, and the certificate signed by its CA.
TEST(Pki, KeysAndCertificatesAsOpenSslWritesThem) {
  using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using Cert = std::unique_ptr<X509, decltype(&X509_free)>;
  auto read_key = [](const std::string& pem) {
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Key key(PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr), EVP_PKEY_free);
    BIO_free(in);
    return key;
  };
  auto read_cert = [](const std::string& pem) {
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    Cert cert(PEM_read_bio_X509(in, nullptr, nullptr, nullptr), X509_free);
    BIO_free(in);
    return cert;
  };
  auto pkcs8 = [](EVP_PKEY* key) {
    BIO* out = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    std::string pem(data, BIO_get_mem_data(out, &data));
    BIO_free(out);
    return pem;
  };
  auto der = [](auto i2d, auto* object) {
    unsigned char* bytes = nullptr;
    int len = i2d(object, &bytes);
    std::string out(reinterpret_cast<char*>(bytes), len > 0 ? len : 0);
    OPENSSL_free(bytes);
    return out;
  };
  const struct {
    const char* name;
    boxsim::KeyType type;
  } cases[] = {{"ed25519", boxsim::KeyType::kEd25519},
               {"rsa", boxsim::KeyType::kRsa2048},
               {"p-256", boxsim::KeyType::kEcP256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boxsim::Authority ca = Must(boxsim::Authority::Create("ca", c.type));
    Cert ca_cert = read_cert(ca.cert_pem());
    ASSERT_TRUE(ca_cert);
    EXPECT_EQ(X509_verify(ca_cert.get(), X509_get0_pubkey(ca_cert.get())), 1);
    const std::pair<const char*, boxsim::CertKey> issued[] = {
        {"server", Must(ca.IssueServer("server", {{"localhost"}, {"127.0.0.1"}}, c.type))},
        {"app", Must(ca.IssueApp(App(c.type, boxsim::KeyFormat::kPkcs8)))}};
    for (const auto& [what, ck] : issued) {
      SCOPED_TRACE(what);
      Key key = read_key(ck.key_pem);
      Cert cert = read_cert(ck.cert_pem);
      ASSERT_TRUE(key && cert);
      EXPECT_EQ(ck.key_pem, pkcs8(key.get()));
      EXPECT_EQ(der(i2d_X509_PUBKEY, X509_get_X509_PUBKEY(cert.get())),
                der(i2d_PUBKEY, key.get()));
      EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
      EXPECT_EQ(X509_verify(cert.get(), X509_get0_pubkey(ca_cert.get())), 1);
    }
  }
}

class FakeDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    boxsim::QuietLibraryLogging();
    pki_ = Must(boxsim::MakePki());
    device_ = Must(boxsim::FakeDevice::Start(boxsim::DeviceOptions::For(pki_)));
  }

  std::shared_ptr<grpc::Channel> Dial(bool with_client_cert = true,
                                      const std::string& address = "") {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = pki_.box_crt();
    if (with_client_cert) {
      ssl.pem_private_key = pki_.app_key();
      ssl.pem_cert_chain = pki_.app_crt();
    }
    return grpc::CreateChannel(address.empty() ? device_->address() : address,
                               grpc::SslCredentials(ssl));
  }

  static std::unique_ptr<grpc::ClientContext> Ctx(
      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + timeout);
    return ctx;
  }

  ld::RequestAuthTokenRequest GoodRequest() {
    ld::RequestAuthTokenRequest req;
    req.set_box_cert(pki_.box_crt());
    req.set_app_cert(pki_.app_crt());
    req.set_signature(Must(boxsim::SignRaw(
        pki_.app_key(), Must(boxsim::SubjectSerialNumber(pki_.app_crt())))));
    return req;
  }

  grpc::Status Token(std::shared_ptr<grpc::Channel> ch,
                     const ld::RequestAuthTokenRequest& req,
                     ld::RequestAuthTokenResponse* resp) {
    return ld::PermissionManager::NewStub(ch)->RequestAuthToken(Ctx().get(), req, resp);
  }

  grpc::Status Notify(std::shared_ptr<grpc::Channel> ch, const std::string* token,
                      std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto ctx = Ctx(timeout);
    if (token != nullptr) ctx->AddMetadata("raz_dapi_auth_token", *token);
    ld::NotifyRequest req;
    req.set_title("t");
    req.set_body("b");
    ld::NotifyResponse resp;
    return ld::NotificationService::NewStub(ch)->Notify(ctx.get(), req, &resp);
  }

  boxsim::Pki pki_ = Must(boxsim::MakePki());
  std::unique_ptr<boxsim::FakeDevice> device_;
};

TEST_F(FakeDeviceTest, TokenFromOneConnectionAdmitsNotifyOnAnother) {
  ld::RequestAuthTokenResponse token;
  ASSERT_TRUE(Token(Dial(), GoodRequest(), &token).ok());
  EXPECT_EQ(token.token().size(), 32u);
  EXPECT_GT(token.deadline().seconds(), 0);

  ASSERT_TRUE(Notify(Dial(), &token.token()).ok());
  auto seen = device_->notifications();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].title, "t");
  EXPECT_FALSE(seen[0].has_deeplink);
  EXPECT_NE(seen[0].token_peer, seen[0].notify_peer);
}

TEST_F(FakeDeviceTest, RefusesWhatItShould) {
  ld::RequestAuthTokenResponse resp;
  auto bad_sig = GoodRequest();
  bad_sig.mutable_signature()->back() ^= 1;
  EXPECT_EQ(Token(Dial(), bad_sig, &resp).error_code(), grpc::PERMISSION_DENIED);
  auto other_box = GoodRequest();
  other_box.set_box_cert(pki_.foreign_ca.cert_pem());
  EXPECT_EQ(Token(Dial(), other_box, &resp).error_code(), grpc::PERMISSION_DENIED);

  EXPECT_EQ(Notify(Dial(), nullptr).error_code(), grpc::UNAUTHENTICATED);
  const std::string forged = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(Notify(Dial(), &forged).error_code(), grpc::UNAUTHENTICATED);

  // Without a client certificate the handshake itself fails.
  EXPECT_EQ(Token(Dial(false), GoodRequest(), &resp).error_code(), grpc::UNAVAILABLE);
  EXPECT_EQ(device_->token_calls(), 2);
  EXPECT_TRUE(device_->notifications().empty());
}

TEST_F(FakeDeviceTest, RefusesForeignChainsAndStaleTokens) {
  // A device that takes any application of its box, and short-lived tokens.
  auto opts = boxsim::DeviceOptions::For(pki_);
  opts.expected_app_crt.clear();
  opts.token_lifetime = std::chrono::milliseconds(300);
  auto dev = Must(boxsim::FakeDevice::Start(opts));
  auto ch = [&] { return Dial(true, dev->address()); };

  // An application certificate of another CA, signed properly by its own
  // key, is refused for its chain.
  boxsim::CertKey foreign = Must(pki_.foreign_ca.IssueApp({}));
  ld::RequestAuthTokenRequest req = GoodRequest();
  req.set_app_cert(foreign.cert_pem);
  req.set_signature(Must(boxsim::SignRaw(foreign.key_pem, "APP-0001-ZRZ")));
  ld::RequestAuthTokenResponse resp;
  grpc::Status s = Token(ch(), req, &resp);
  EXPECT_EQ(s.error_code(), grpc::PERMISSION_DENIED);
  EXPECT_EQ(s.error_message(),
            "app_cert: certificate chain: unable to get local issuer certificate");
  // Another application of the box is welcome.
  boxsim::CertKey other = Must(pki_.box_ca.IssueApp({.serial_numbers = {"OTHER"}}));
  req.set_app_cert(other.cert_pem);
  req.set_signature(Must(boxsim::SignRaw(other.key_pem, "OTHER")));
  ASSERT_TRUE(Token(ch(), req, &resp).ok());

  // A token admits Notify until its deadline and not after.
  auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(Token(ch(), GoodRequest(), &resp).ok());
  auto deadline = std::chrono::system_clock::time_point(
      std::chrono::seconds(resp.deadline().seconds()) +
      std::chrono::nanoseconds(resp.deadline().nanos()));
  EXPECT_GE(deadline, before + std::chrono::milliseconds(300));
  EXPECT_LE(deadline, std::chrono::system_clock::now() + std::chrono::milliseconds(300));
  ASSERT_TRUE(Notify(ch(), &resp.token()).ok());
  std::this_thread::sleep_until(deadline + std::chrono::milliseconds(50));
  s = Notify(ch(), &resp.token());
  EXPECT_EQ(s.error_code(), grpc::UNAUTHENTICATED);
  EXPECT_EQ(s.error_message(), "invalid auth token");
  EXPECT_EQ(dev->notifications().size(), 1u);
}

TEST_F(FakeDeviceTest, FaultKnobs) {
  boxsim::DeviceFaults f;
  f.token_text = "";
  f.omit_deadline = true;
  f.refuse_notify = absl::FailedPreconditionError("screen locked");
  device_->SetFaults(f);
  ld::RequestAuthTokenResponse token;
  ASSERT_TRUE(Token(Dial(), GoodRequest(), &token).ok());
  EXPECT_EQ(token.token(), "");
  EXPECT_FALSE(token.has_deadline());
  grpc::Status s = Notify(Dial(), &token.token());
  EXPECT_EQ(s.error_code(), grpc::FAILED_PRECONDITION);
  EXPECT_EQ(s.error_message(), "screen locked");

  f = {};
  f.stall_notify = true;
  device_->SetFaults(f);
  ASSERT_TRUE(Token(Dial(), GoodRequest(), &token).ok());
  EXPECT_EQ(Notify(Dial(), &token.token(), std::chrono::milliseconds(300)).error_code(),
            grpc::DEADLINE_EXCEEDED);

  f = {};
  f.refuse_token = absl::UnauthenticatedError("not paired");
  device_->SetFaults(f);
  EXPECT_EQ(Token(Dial(), GoodRequest(), &token).error_code(), grpc::UNAUTHENTICATED);
}

TEST_F(FakeDeviceTest, ServerCertificatesForNegativeTests) {
  // A device of the foreign CA or with the wrong name never completes a
  // handshake with a client that trusts the box CA and dials 127.0.0.1.
  for (const boxsim::CertKey* cert : {&pki_.device_foreign, &pki_.device_wrong_name}) {
    auto opts = boxsim::DeviceOptions::For(pki_);
    opts.server_cert_pem = cert->cert_pem;
    opts.server_key_pem = cert->key_pem;
    auto dev = Must(boxsim::FakeDevice::Start(opts));
    ld::RequestAuthTokenResponse resp;
    EXPECT_EQ(Token(Dial(true, dev->address()), GoodRequest(), &resp).error_code(),
              grpc::UNAVAILABLE);
    EXPECT_EQ(dev->token_calls(), 0);
  }
  // The proper certificate also serves IPv6 loopback.
  auto opts = boxsim::DeviceOptions::For(pki_);
  opts.listen_host = "::1";
  auto v6 = boxsim::FakeDevice::Start(opts);
  if (v6.ok()) {
    ld::RequestAuthTokenResponse resp;
    EXPECT_TRUE(Token(Dial(true, (*v6)->address()), GoodRequest(), &resp).ok());
  }
}

TEST(FakeGatewayTest, ListsOverUnixSocketWithMutualTlsAndOverPlainTcp) {
  boxsim::QuietLibraryLogging();
  auto pki = Must(boxsim::MakePki());
  std::string dir = "/tmp/boxsim-test-" + std::to_string(getpid());
  auto opts = boxsim::GatewayOptions::For(pki, dir + "/sys/raz-apis.socket");
  opts.plain_tcp = true;
  auto gw = Must(boxsim::FakeGateway::Start(opts));
  gw->SetDevices(" u ", {boxsim::MakeEndDevice("b", "https://h:1", true),
                         boxsim::MakeEndDevice("a", "https://h:2", false)});

  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = pki.box_crt();
  ssl.pem_private_key = pki.app_key();
  ssl.pem_cert_chain = pki.app_crt();
  grpc::ChannelArguments args;
  args.SetSslTargetNameOverride("localhost");
  auto tls = grpc::CreateCustomChannel("unix://" + dir + "/sys/raz-apis.socket",
                                       grpc::SslCredentials(ssl), args);
  auto plain = grpc::CreateChannel(gw->tcp_address(), grpc::InsecureChannelCredentials());

  for (auto ch : {tls, plain}) {
    common::ListEndDeviceRequest req;
    req.set_uid(" u ");
    common::ListEndDeviceReply reply;
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    ASSERT_TRUE(common::EndDeviceService::NewStub(ch)->ListEndDevices(&ctx, req, &reply).ok());
    ASSERT_EQ(reply.devices_size(), 2);
    EXPECT_EQ(reply.devices(0).unique_deivce_id(), "b");
  }
  EXPECT_EQ(gw->listed_uids(), (std::vector<std::string>{" u ", " u "}));

  gw->FailListing(absl::UnavailableError("registry down"));
  common::ListEndDeviceRequest req;
  common::ListEndDeviceReply reply;
  grpc::ClientContext ctx;
  grpc::Status s = common::EndDeviceService::NewStub(plain)->ListEndDevices(&ctx, req, &reply);
  EXPECT_EQ(s.error_code(), grpc::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "registry down");
  gw->Shutdown();
  std::filesystem::remove_all(dir);
}

}  // namespace
