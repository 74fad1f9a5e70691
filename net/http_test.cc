#include "net/http.h"

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "build_info.h"
#include "fake_server.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "status_matchers.h"
#include "temp_dir.h"

namespace zarix {
namespace {

using test::CertFile;
using test::FakeReply;
using test::FakeServer;
using test::FakeServerOptions;
using test::RecordedRequest;
using test::TestCaFile;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

// Settings that trust the test CA alone, with `timeout_ms` per exchange.
HttpOptions TestCa(long timeout_ms = HttpOptions().timeout_ms) {
  HttpOptions options;
  options.ca_file = TestCaFile();
  options.timeout_ms = timeout_ms;
  return options;
}

FakeServerOptions Tls(const std::string& cert = "server") {
  FakeServerOptions options;
  options.cert = cert;
  return options;
}

FakeServerOptions Plain() {
  FakeServerOptions options;
  options.tls = false;
  return options;
}

test::Handler Answer(FakeReply reply) {
  return [reply](const RecordedRequest&) { return reply; };
}

test::Handler Body(const std::string& body) {
  FakeReply reply;
  reply.body = body;
  return Answer(reply);
}

test::Handler RedirectTo(const std::string& location, int status = 302) {
  FakeReply reply;
  reply.status = status;
  reply.headers = {{"Location", location}};
  return Answer(reply);
}

HttpRequest Get(const std::string& url) {
  HttpRequest request;
  request.url = url;
  return request;
}

HttpRequest Post(const std::string& url, const std::string& body) {
  HttpRequest request;
  request.url = url;
  request.is_post = true;
  request.body = body;
  return request;
}

std::set<std::string> HeaderNames(const RecordedRequest& request) {
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) names.insert(name);
  return names;
}

// An address where nothing listens: the port of a server that has closed.
std::string RefusedUrl(const char* scheme) {
  std::uint16_t port;
  {
    FakeServer gone(Plain(), Body(""));
    port = gone.port();
  }
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

TEST(HttpClientTest, UserAgentNamesProgramVersionAndContact) {
  EXPECT_EQ(UserAgent(),
            std::string("zarix/") + ZARIX_VERSION + " (" + ZARIX_EMAIL + ")");
  EXPECT_THAT(UserAgent(), testing::MatchesRegex("zarix/[0-9.]+ \\(.+\\)"));
}

TEST(HttpClientTest, PostSendsFormBodyWithContentTypeAndUserAgentOnly) {
  FakeServer fake(Tls(), Body("reply"));
  HttpClient client(TestCa());
  Result<HttpReply> got =
      client.Perform(Post(fake.BaseUrl() + "/Record.List", "a=1&b=%2C+x"));
  ASSERT_THAT(got, test::IsOk());
  EXPECT_EQ(got.value().body, "reply");

  std::vector<RecordedRequest> requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/Record.List");
  EXPECT_EQ(r.body, "a=1&b=%2C+x");
  EXPECT_EQ(r.headers.at("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(r.headers.at("user-agent"), UserAgent());
  EXPECT_EQ(r.headers.at("content-length"), "11");
  // Besides the two it sets, only what every HTTP/1.1 request carries.
  EXPECT_EQ(HeaderNames(r),
            (std::set<std::string>{"accept", "content-length", "content-type",
                                   "host", "user-agent"}));
}

TEST(HttpClientTest, GetSendsNoBodyAndNoContentType) {
  FakeServer fake(Plain(), Body("203.0.113.7\n"));
  HttpClient client;
  Result<HttpReply> got = client.Perform(Get(fake.BaseUrl() + "/"));
  ASSERT_THAT(got, test::IsOk());
  EXPECT_EQ(got.value().body, "203.0.113.7\n");

  std::vector<RecordedRequest> requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[0].headers.at("user-agent"), UserAgent());
  EXPECT_EQ(HeaderNames(requests[0]),
            (std::set<std::string>{"accept", "host", "user-agent"}));
}

TEST(HttpClientTest, BodyIsReturnedWhateverTheStatusCode) {
  const struct {
    int status;
    std::string body;
  } cases[] = {
      {200, "{\"status\":{\"code\":\"1\"}}"},
      {404, "not here"},
      {500, ""},
      {502, "<html><body>502 Bad Gateway</body></html>"},
  };
  FakeServer fake(Tls(), Body(""));
  HttpClient client(TestCa());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeReply reply;
    reply.status = c.status;
    reply.content_type = "text/html";
    reply.body = c.body;
    fake.SetHandler(Answer(reply));
    Result<HttpReply> got = client.Perform(Post(fake.BaseUrl() + "/", "x"));
    ASSERT_THAT(got, test::IsOk());
    EXPECT_EQ(got.value().body, c.body);
  }
}

TEST(HttpClientTest, BodyPastTheLimitFailsTheExchange) {
  const struct {
    const char* name;
    std::size_t size;
    bool close_delimited;
    bool ok;
  } cases[] = {
      {"at the limit, with length", 1000, false, true},
      {"one past, with length", 1001, false, false},
      {"far past, with length", 5 << 20, false, false},
      {"at the limit, ended by close", 1000, true, true},
      {"one past, ended by close", 1001, true, false},
      {"far past, ended by close", 5 << 20, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReply reply;
    reply.huge_body = c.size;
    reply.close_delimited = c.close_delimited;
    FakeServer fake(Tls(), Answer(reply));
    HttpClient client(TestCa());
    HttpRequest request = Post(fake.BaseUrl() + "/", "x");
    request.max_body = 1000;
    Result<HttpReply> got = client.Perform(request);
    if (c.ok) {
      ASSERT_THAT(got, test::IsOk());
      EXPECT_EQ(got.value().body, std::string(c.size, 'x'));
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_THAT(got.status.message(), HasSubstr("larger than 1000 bytes"));
    }
  }
}

TEST(HttpClientTest, TransportFaultsFailWithoutBody) {
  FakeReply stall;
  stall.stall = true;
  FakeReply stall_in_body;
  stall_in_body.huge_body = 100000;
  stall_in_body.stall_in_body = true;
  FakeReply reset;
  reset.reset = true;
  FakeReply late;
  late.delay_ms = 5000;
  late.body = "too late";

  const struct {
    const char* name;
    FakeServerOptions options;
    FakeReply reply;
    const char* expect_in_message;
  } cases[] = {
      {"stall before the reply", Tls(), stall, "timed out"},
      {"stall inside the body", Tls(), stall_in_body, "timed out"},
      {"reply later than the limit", Tls(), late, "timed out"},
      {"connection reset", Tls(), reset, ""},
      {"plain stall", Plain(), stall, "timed out"},
      {"plain reset", Plain(), reset, ""},
      {"untrusted certificate", Tls("untrusted"), FakeReply{}, ""},
      {"certificate for another name", Tls("wrongname"), FakeReply{}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(c.options, Answer(c.reply));
    HttpClient client(TestCa(1000));
    Result<HttpReply> got =
        client.Perform(Post(fake.BaseUrl() + "/", "login_token=1%2Cs"));
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.status.message(), Not(IsEmpty()));
    EXPECT_THAT(got.status.message(), HasSubstr(c.expect_in_message));
  }
}

TEST(HttpClientTest, RefusedConnectionFails) {
  HttpClient client(TestCa(1000));
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    Result<HttpReply> got = client.Perform(Get(RefusedUrl(scheme) + "/"));
    EXPECT_FALSE(got.ok());
    EXPECT_THAT(got.status.message(), Not(IsEmpty()));
  }
}

TEST(HttpClientTest, TlsToAPlainServerFails) {
  FakeServer fake(Plain(), Body("plain"));
  HttpClient client(TestCa(1000));
  Result<HttpReply> got = client.Perform(
      Get("https://127.0.0.1:" + std::to_string(fake.port()) + "/"));
  EXPECT_FALSE(got.ok());
}

TEST(HttpClientTest, UntrustedServerNeverSeesTheRequest) {
  for (const char* cert : {"untrusted", "wrongname"}) {
    SCOPED_TRACE(cert);
    FakeServer fake(Tls(cert), Body("{}"));
    HttpClient client(TestCa());
    Result<HttpReply> got =
        client.Perform(Post(fake.BaseUrl() + "/Record.List", "secret=1"));
    EXPECT_FALSE(got.ok());
    EXPECT_THAT(fake.Requests(), IsEmpty());
  }
}

TEST(HttpClientTest, WithoutCaFileTheTestCaIsNotTrusted) {
  // The system trust store does not hold the test CA, so verification
  // (on by default) must refuse the fake.
  FakeServer fake(Tls(), Body("{}"));
  HttpClient client;
  Result<HttpReply> got = client.Perform(Get(fake.BaseUrl() + "/"));
  EXPECT_FALSE(got.ok());
  EXPECT_THAT(fake.Requests(), IsEmpty());
}

TEST(HttpClientTest, CaFileIsTheOnlyTrustAnchor) {
  const struct {
    const char* ca;
    const char* cert;
    bool ok;
  } cases[] = {
      {"ca.pem", "server", true},
      {"ca.pem", "untrusted", false},
      {"untrusted.pem", "untrusted", true},
      {"untrusted.pem", "server", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ca) + " against " + c.cert);
    FakeServer fake(Tls(c.cert), Body("hello"));
    HttpClient client(HttpOptions{CertFile(c.ca)});
    Result<HttpReply> got = client.Perform(Get(fake.BaseUrl() + "/"));
    EXPECT_EQ(got.ok(), c.ok) << got.status.message();
  }
}

// A CA folder holds certificates under their hashed names; with a file and
// a folder both set, a certificate from either is trusted.
TEST(HttpClientTest, CaFolderAndFileAreBothTrusted) {
  test::TempDir with_ca;
  test::TempDir empty;
  ASSERT_FALSE(with_ca.path().empty());
  ASSERT_FALSE(empty.path().empty());
  ASSERT_TRUE(test::WriteHashedCaFolder(with_ca.path(), {TestCaFile()}));
  const struct {
    const char* name;
    std::string ca_file;
    std::string ca_path;
    const char* cert;
    bool ok;
  } cases[] = {
      {"folder", "", with_ca.path(), "server", true},
      {"folder, other CA", "", with_ca.path(), "untrusted", false},
      {"empty folder", "", empty.path(), "server", false},
      {"file and folder, folder's CA", CertFile("untrusted.pem"),
       with_ca.path(), "server", true},
      {"file and folder, file's CA", CertFile("untrusted.pem"), with_ca.path(),
       "untrusted", true},
      // Host names are checked whatever the trust store.
      {"folder, wrong name", "", with_ca.path(), "wrongname", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(Tls(c.cert), Body("hello"));
    HttpOptions options;
    options.ca_file = c.ca_file;
    options.ca_path = c.ca_path;
    HttpClient client(options);
    Result<HttpReply> got = client.Perform(Get(fake.BaseUrl() + "/"));
    EXPECT_EQ(got.ok(), c.ok) << got.status.message();
  }
}

TEST(HttpClientTest, TrustPathProblems) {
  test::TempDir folder;
  ASSERT_FALSE(folder.path().empty());
  const struct {
    std::string path;
    bool folder;
    std::string problem;
  } cases[] = {
      {TestCaFile(), false, ""},
      {folder.path(), true, ""},
      {folder.path() + "/missing.pem", false, "does not exist"},
      {folder.path() + "/missing", true, "does not exist"},
      {TestCaFile() + "/below-a-file", false, "does not exist"},
      {folder.path(), false, "is a folder; name it with ca_path"},
      {TestCaFile(), true, "is not a folder"},
      {std::string("/tmp\0/x", 8), false, "holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TrustPathProblem(c.path, c.folder), c.problem);
  }
}

// The address of `fake` under the host name `host` instead of 127.0.0.1;
// the test certificate names both 127.0.0.1 and localhost.
std::string UrlAt(const FakeServer& fake, const std::string& host,
                  const std::string& scheme = "https") {
  return scheme + "://" + host + ":" + std::to_string(fake.port());
}

TEST(HttpClientTest, RedirectsFollowThePolicy) {
  FakeServer https_target(Tls(), Body("from https target"));
  FakeServer http_target(Plain(), Body("from http target"));
  const std::string same_host = UrlAt(https_target, "127.0.0.1") + "/x";
  const std::string other_host = UrlAt(https_target, "localhost") + "/x";
  const std::string same_host_http = UrlAt(http_target, "127.0.0.1", "http");
  constexpr auto kSameHost = Redirects::kSameHostHttps;
  constexpr auto kFollow = Redirects::kFollow;
  const struct {
    const char* name;
    std::string origin_host;
    std::string location;
    int status;
    Redirects policy;
    const char* body;  // null: the exchange fails
  } cases[] = {
      {"302 to https on the same host", "127.0.0.1", same_host, 302, kSameHost,
       "from https target"},
      {"307 to https on the same host", "127.0.0.1", same_host, 307, kSameHost,
       "from https target"},
      {"308 to https on the same host", "127.0.0.1", same_host, 308, kSameHost,
       "from https target"},
      {"relative address", "127.0.0.1", "/elsewhere", 302, kSameHost,
       "from the origin"},
      {"host name in another case", "localhost",
       UrlAt(https_target, "LocalHost", "HTTPS") + "/x", 307, kSameHost,
       "from https target"},
      {"302 to https on another host", "127.0.0.1", other_host, 302, kSameHost,
       nullptr},
      {"307 to https on another host", "127.0.0.1", other_host, 307, kSameHost,
       nullptr},
      {"308 to https on another host", "localhost", same_host, 308, kSameHost,
       nullptr},
      {"another host behind user info", "127.0.0.1",
       "https://127.0.0.1@localhost:" + std::to_string(https_target.port()) +
           "/x",
       307, kSameHost, nullptr},
      {"302 to http on the same host", "127.0.0.1", same_host_http, 302,
       kSameHost, nullptr},
      {"307 to http on the same host", "127.0.0.1", same_host_http, 307,
       kSameHost, nullptr},
      {"301 to http on the same host", "127.0.0.1", same_host_http, 301,
       kSameHost, nullptr},
      {"302 to ftp on the same host", "127.0.0.1", "ftp://127.0.0.1/", 302,
       kSameHost, nullptr},
      {"302 to http, followed", "127.0.0.1", same_host_http, 302, kFollow,
       "from http target"},
      {"307 to https on another host, followed", "127.0.0.1", other_host, 307,
       kFollow, "from https target"},
      {"302 to file", "127.0.0.1", "file:///etc/hostname", 302, kFollow,
       nullptr},
      {"302 to ftp", "127.0.0.1", "ftp://127.0.0.1/", 302, kFollow, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int https_before = https_target.Connections();
    const int http_before = http_target.Connections();
    // Redirects the request, answers anything else itself.
    FakeServer origin(Tls(), [&c](const RecordedRequest& r) {
      FakeReply reply;
      if (r.path == "/Record.List") {
        reply.status = c.status;
        reply.headers = {{"Location", c.location}};
      } else {
        reply.body = "from the origin";
      }
      return reply;
    });
    HttpClient client(TestCa());
    HttpRequest request =
        Post(UrlAt(origin, c.origin_host) + "/Record.List", "token=1");
    request.redirects = c.policy;
    Result<HttpReply> got = client.Perform(request);
    if (c.body != nullptr) {
      ASSERT_THAT(got, test::IsOk());
      EXPECT_EQ(got.value().body, c.body);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status.message().rfind("redirect refused", 0), 0u)
          << got.status.message();
      // A refused redirect is refused before any connection is made.
      EXPECT_EQ(https_target.Connections(), https_before);
      EXPECT_EQ(http_target.Connections(), http_before);
    }
  }
}

TEST(HttpClientTest, RedirectToAnotherHostNeverSendsTheBody) {
  // The test certificate is good for localhost, so only the policy stands
  // between the token and the other host.
  FakeServer target(Tls(), Body("{}"));
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    FakeServer origin(
        Tls(), RedirectTo(UrlAt(target, "localhost") + "/Record.List", status));
    HttpClient client(TestCa());
    HttpRequest request =
        Post(origin.BaseUrl() + "/Record.List", "login_token=1%2Csecret");
    request.redirects = Redirects::kSameHostHttps;
    Result<HttpReply> got = client.Perform(request);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.status.message(), testing::StartsWith("redirect refused"));
    EXPECT_EQ(origin.Requests().size(), 1u);
  }
  EXPECT_THAT(target.Requests(), IsEmpty());
  EXPECT_EQ(target.Connections(), 0);
}

TEST(HttpClientTest, SameHostRedirectResendsTheBodyOnlyFor307And308) {
  const struct {
    int status;
    const char* method;
    const char* body;
  } cases[] = {
      {301, "GET", ""},         {302, "GET", ""},         {303, "GET", ""},
      {307, "POST", "a=b&c=d"}, {308, "POST", "a=b&c=d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeServer target(Tls(), Body("moved"));
    // Two hops: the method the first one chose holds for the second (a 307).
    FakeServer middle(Tls(),
                      RedirectTo(target.BaseUrl() + "/Record.List", 307));
    FakeServer origin(Tls(),
                      RedirectTo(middle.BaseUrl() + "/Record.List", c.status));
    HttpClient client(TestCa());
    HttpRequest request = Post(origin.BaseUrl() + "/Record.List", "a=b&c=d");
    request.redirects = Redirects::kSameHostHttps;
    Result<HttpReply> got = client.Perform(request);
    ASSERT_THAT(got, test::IsOk());
    EXPECT_EQ(got.value().body, "moved");
    for (const FakeServer* hop : {&middle, &target}) {
      std::vector<RecordedRequest> requests = hop->Requests();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].method, c.method);
      EXPECT_EQ(requests[0].path, "/Record.List");
      EXPECT_EQ(requests[0].body, c.body);
      // The request's headers go with every hop.
      EXPECT_EQ(requests[0].headers.at("user-agent"), UserAgent());
      EXPECT_EQ(requests[0].headers.at("content-type"),
                "application/x-www-form-urlencoded");
    }
  }
}

TEST(HttpClientTest, RedirectLoopFails) {
  for (Redirects policy : {Redirects::kFollow, Redirects::kSameHostHttps}) {
    SCOPED_TRACE(policy == Redirects::kFollow ? "follow" : "same host");
    FakeServer fake(Tls(), Body(""));
    fake.SetHandler(RedirectTo(fake.BaseUrl() + "/again", 302));
    HttpClient client(TestCa());
    HttpRequest request = Get(fake.BaseUrl() + "/");
    request.redirects = policy;
    Result<HttpReply> got = client.Perform(request);
    ASSERT_FALSE(got.ok());
    // The first request and ten followed redirects, then it gives up.
    EXPECT_EQ(fake.Requests().size(), 11u);
    if (policy == Redirects::kSameHostHttps) {
      EXPECT_EQ(got.status.message(),
                "redirect refused: more than 10 redirects");
    }
  }
}

TEST(HttpClientTest, RedirectsShareTheOneTimeLimit) {
  // Six hops of 250 ms each: every hop is well within the 1 s limit, all of
  // them together are not.
  for (Redirects policy : {Redirects::kFollow, Redirects::kSameHostHttps}) {
    SCOPED_TRACE(policy == Redirects::kFollow ? "follow" : "same host");
    FakeServer fake(Tls(), Body(""));
    fake.SetHandler([](const RecordedRequest& r) {
      FakeReply reply;
      reply.delay_ms = 250;
      const int hop = std::atoi(r.path.c_str() + 1);
      if (hop < 6) {
        reply.status = 307;
        reply.headers = {{"Location", "/" + std::to_string(hop + 1)}};
      } else {
        reply.body = "done";
      }
      return reply;
    });
    HttpClient client(TestCa(1000));
    HttpRequest request = Post(fake.BaseUrl() + "/0", "x=1");
    request.redirects = policy;
    Result<HttpReply> got = client.Perform(request);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.status.message(), HasSubstr("timed out"));
    EXPECT_LT(fake.Requests().size(), 7u);
  }
}

TEST(HttpClientTest, ErrorTextNeverHoldsTheRequestBody) {
  const std::string secret = "login_token=12345%2Csecret-token";
  FakeReply reset;
  reset.reset = true;
  FakeReply stall;
  stall.stall = true;
  FakeReply huge;
  huge.huge_body = 2000;
  FakeServer http_target(Plain(), Body(""));
  FakeServer https_target(Tls(), Body(""));
  // A server that was sent the token may name it in the redirect's address.
  const std::string query = "/Record.Ddns?" + secret;
  const struct {
    const char* name;
    FakeServerOptions options;
    test::Handler handler;
  } cases[] = {
      {"reset", Tls(), Answer(reset)},
      {"stall", Tls(), Answer(stall)},
      {"too large", Tls(), Answer(huge)},
      {"untrusted", Tls("untrusted"), Body("")},
      {"wrong name", Tls("wrongname"), Body("")},
      {"redirect to http", Tls(), RedirectTo(http_target.BaseUrl(), 307)},
      {"redirect to http, token in the address", Tls(),
       RedirectTo(http_target.BaseUrl() + query, 307)},
      {"redirect to another host, token in the address", Tls(),
       RedirectTo(UrlAt(https_target, "localhost") + query, 307)},
      {"redirect to another host named by the token", Tls(),
       RedirectTo("https://12345-secret-token.invalid/", 307)},
      {"unreadable redirect with the token", Tls(),
       RedirectTo("https://12345:secret@[bad/" + query, 307)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake(c.options, c.handler);
    HttpClient client(TestCa(1000));
    HttpRequest request = Post(fake.BaseUrl() + "/Record.Ddns", secret);
    request.max_body = 1000;
    request.redirects = Redirects::kSameHostHttps;
    Result<HttpReply> got = client.Perform(request);
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.status.message(), Not(HasSubstr("secret")));
    EXPECT_THAT(got.status.message(), Not(HasSubstr("12345")));
  }
  EXPECT_EQ(http_target.Connections(), 0);
  EXPECT_EQ(https_target.Connections(), 0);
}

TEST(HttpClientTest, SequentialExchangesShareOneConnection) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "https" : "http");
    FakeServer fake(tls ? Tls() : Plain(), Body("same"));
    HttpClient client(TestCa());
    for (int i = 0; i < 6; ++i) {
      Result<HttpReply> got =
          i % 2 == 0 ? client.Perform(Post(fake.BaseUrl() + "/a", "x=1"))
                     : client.Perform(Get(fake.BaseUrl() + "/b"));
      ASSERT_THAT(got, test::IsOk());
    }
    EXPECT_EQ(fake.Requests().size(), 6u);
    EXPECT_EQ(fake.Connections(), 1);
    EXPECT_EQ(fake.Handshakes(), tls ? 1 : 0);
  }
}

TEST(HttpClientTest, FailedExchangeDoesNotSpoilTheNextOne) {
  FakeServer fake(Tls(), Body(""));
  HttpClient client(TestCa(1000));
  FakeReply huge;
  huge.huge_body = 5000;
  huge.close_delimited = true;
  FakeReply reset;
  reset.reset = true;
  for (const FakeReply& bad : {huge, reset}) {
    fake.SetHandler(Answer(bad));
    HttpRequest request = Post(fake.BaseUrl() + "/", "x");
    request.max_body = 1000;
    EXPECT_FALSE(client.Perform(request).ok());
    fake.SetHandler(Body("fine"));
    Result<HttpReply> got = client.Perform(Post(fake.BaseUrl() + "/", "x"));
    ASSERT_THAT(got, test::IsOk());
    EXPECT_EQ(got.value().body, "fine");
  }
}

TEST(HttpClientTest, OneClientServesManyThreadsAtOnce) {
  FakeServer fake(Tls(), [](const RecordedRequest& r) {
    FakeReply reply;
    reply.delay_ms = 5;
    reply.body = "echo " + r.body;
    return reply;
  });
  HttpClient client(TestCa());
  constexpr int kThreads = 8;
  constexpr int kCalls = 10;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string body = std::to_string(t) + "-" + std::to_string(i);
        Result<HttpReply> got =
            client.Perform(Post(fake.BaseUrl() + "/", body));
        if (!got.ok() || got.value().body != "echo " + body) ++failures[t];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
  EXPECT_EQ(fake.Requests().size(), std::size_t{kThreads * kCalls});
  // Idle handles keep their connections for the next exchange.
  EXPECT_LT(fake.Connections(), kThreads * kCalls);
}

}  // namespace
}  // namespace zarix
