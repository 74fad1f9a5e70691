#include "fake_notify.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

namespace zarix::test {
namespace {

using Json = nlohmann::json;

std::string hostOf(const RecordedRequest& r) {
  auto h = r.headers.find("host");
  if (h == r.headers.end()) return "";
  return h->second.substr(0, h->second.find(':'));
}

std::string percentDecode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// name=value pairs of a query or form, decoded.
std::map<std::string, std::string> pairs(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string pair = text.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    out[percentDecode(pair.substr(0, eq))] =
        eq == std::string::npos ? "" : percentDecode(pair.substr(eq + 1));
    start = end + 1;
  }
  return out;
}

std::string pathOnly(const std::string& target) {
  return target.substr(0, target.find('?'));
}

std::string queryOf(const std::string& target) {
  const std::size_t q = target.find('?');
  return q == std::string::npos ? "" : target.substr(q + 1);
}

// Base64(HMAC-SHA256(key, message)), computed here with OpenSSL.
std::string signature(const std::string& key, const std::string& message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
       mac, &length);
  unsigned char out[128];
  const int n = EVP_EncodeBlock(out, mac, static_cast<int>(length));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

FakeReply json(const Json& body) {
  FakeReply r;
  r.body = body.dump();
  return r;
}

Json parsed(const RecordedRequest& r) {
  auto type = r.headers.find("content-type");
  if (type == r.headers.end() ||
      type->second.rfind("application/json", 0) != 0) {
    return Json(Json::value_t::discarded);
  }
  return Json::parse(r.body, nullptr, false);
}

}  // namespace

FakeNotify::FakeNotify()
    : server_(FakeServerOptions{true, "server", kNotifyAddress, 443},
              [this](const RecordedRequest& r) { return answer(r); }) {}

void FakeNotify::SetMode(const std::string& host, Mode mode) {
  std::lock_guard<std::mutex> lock(mu_);
  modes_[host] = mode;
}

std::vector<TakenMessage> FakeNotify::Taken() const {
  std::lock_guard<std::mutex> lock(mu_);
  return taken_;
}

std::vector<std::string> FakeNotify::TakenBy(const std::string& host) const {
  std::vector<std::string> out;
  for (const TakenMessage& m : Taken()) {
    if (m.host == host) out.push_back(m.text);
  }
  return out;
}

std::vector<std::string> FakeNotify::Malformed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return malformed_;
}

FakeReply FakeNotify::answer(const RecordedRequest& r) {
  const std::string host = hostOf(r);
  Mode mode = Mode::kTake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = modes_.find(host);
    if (it != modes_.end()) mode = it->second;
  }
  if (mode == Mode::kStall) {
    FakeReply stall;
    stall.stall = true;
    return stall;
  }
  const std::string path = pathOnly(r.path);
  const auto query = pairs(queryOf(r.path));
  const std::string key = kNotifyKey;
  std::string text;     // what was taken
  std::string problem;  // why the format is wrong
  FakeReply ok;
  FakeReply refused;
  refused.status = 200;
  const Json body = parsed(r);

  if (host == "qyapi.weixin.qq.com") {
    ok = json({{"errcode", 0}, {"errmsg", "ok"}});
    refused = json({{"errcode", 93000}, {"errmsg", "invalid webhook url"}});
    if (r.method != "POST" || path != "/cgi-bin/webhook/send" ||
        query.count("key") == 0 || query.at("key") != key) {
      problem = "wecom: address or key";
    } else if (body.is_discarded() || body.value("msgtype", "") != "text" ||
               !body.contains("text") || !body["text"].is_object() ||
               !body["text"].contains("content") ||
               !body["text"]["content"].is_string()) {
      problem = "wecom: body";
    } else {
      text = body["text"]["content"].get<std::string>();
    }
  } else if (host == "oapi.dingtalk.com") {
    ok = json({{"errcode", 0}, {"errmsg", "ok"}});
    refused = json({{"errcode", 310000}, {"errmsg", "sign not match"}});
    if (r.method != "POST" || path != "/robot/send" ||
        query.count("access_token") == 0 || query.at("access_token") != key) {
      problem = "dingtalk: address or token";
    } else if (query.count("timestamp") == 0 || query.count("sign") == 0 ||
               query.at("sign") !=
                   signature(kDingtalkSecret,
                             query.at("timestamp") + "\n" + kDingtalkSecret)) {
      problem = "dingtalk: signature";
    } else if (body.is_discarded() || body.value("msgtype", "") != "text" ||
               !body.contains("text") || !body["text"].is_object() ||
               !body["text"].contains("content")) {
      problem = "dingtalk: body";
    } else {
      text = body["text"]["content"].get<std::string>();
    }
  } else if (host == "open.feishu.cn") {
    ok = json({{"code", 0}, {"msg", "success"}, {"data", Json::object()}});
    refused = json({{"code", 19021},
                    {"msg",
                     "sign match fail or timestamp "
                     "is not within one hour"}});
    if (r.method != "POST" || path != "/open-apis/bot/v2/hook/" + key) {
      problem = "feishu: address";
    } else if (body.is_discarded() || body.value("msg_type", "") != "text" ||
               !body.contains("content") || !body["content"].is_object() ||
               !body["content"].contains("text")) {
      problem = "feishu: body";
    } else if (!body.contains("timestamp") || !body.contains("sign") ||
               !body["timestamp"].is_string() ||
               body["sign"] != signature(body["timestamp"].get<std::string>() +
                                             "\n" + kFeishuSecret,
                                         "")) {
      problem = "feishu: signature";
    } else {
      text = body["content"]["text"].get<std::string>();
    }
  } else if (host == "api.telegram.org") {
    ok = json({{"ok", true}, {"result", Json::object()}});
    refused = json({{"ok", false},
                    {"error_code", 400},
                    {"description", "chat not found"}});
    if (r.method != "POST" || path != "/bot" + key + "/sendMessage") {
      problem = "telegram: address";
    } else if (body.is_discarded() || body.value("chat_id", "") != "-1001" ||
               !body.contains("text")) {
      problem = "telegram: body";
    } else {
      text = body["text"].get<std::string>();
    }
  } else if (host == "api.day.app") {
    ok = json({{"code", 200}, {"message", "success"}});
    refused = json({{"code", 400}, {"message", "failed to get device token"}});
    if (r.method != "POST" || path != "/" + key) {
      problem = "bark: address";
    } else if (body.is_discarded() || !body.contains("title") ||
               !body.contains("body")) {
      problem = "bark: body";
    } else {
      text = body["body"].get<std::string>();
    }
  } else if (host == "sctapi.ftqq.com") {
    ok = json({{"code", 0}, {"message", ""}});
    refused = json({{"code", 40001}, {"message", "bad pushtoken"}});
    const auto form = pairs(r.body);
    if (r.method != "POST" || path != "/" + key + ".send") {
      problem = "serverchan: address";
    } else if (form.count("title") == 0 || form.count("desp") == 0) {
      problem = "serverchan: form";
    } else {
      text = form.at("desp");
    }
  } else if (host == "hc-ping.com") {
    ok.content_type = "text/plain";
    ok.body = "OK";
    refused.content_type = "text/plain";
    refused.body = "OK (not found)";
    if (r.method != "GET" ||
        (path != "/" + key && path != "/" + key + "/fail")) {
      problem = "healthchecks: address";
    } else {
      text = path.substr(1 + key.size());
      if (text.empty()) text = "/";
    }
  } else if (host == "notify.zarix.test" && path.rfind("/api/push/", 0) == 0) {
    ok = json({{"ok", true}});
    refused =
        json({{"ok", false}, {"msg", "Monitor not found or not active."}});
    if (r.method != "GET" || path != "/api/push/" + key ||
        query.count("status") == 0 || query.count("msg") == 0) {
      problem = "uptime-kuma: address";
    } else {
      text = query.at("status") + " " + query.at("msg");
    }
  } else if (host == "notify.zarix.test") {
    ok.status = 204;
    refused.status = 500;
    text = r.method + " " + r.path + " " + r.body;
  } else {
    problem = "unknown host " + host;
  }

  if (mode == Mode::kRefuseQuotingKey) {
    Json quoted = Json::parse(refused.body, nullptr, false);
    if (quoted.is_object()) {
      for (const char* field : {"errmsg", "msg", "description", "message"}) {
        if (quoted.contains(field) && quoted[field].is_string()) {
          quoted[field] =
              quoted[field].get<std::string>() + " (key " + key + ")";
        }
      }
      refused.body = quoted.dump();
    }
  }

  std::lock_guard<std::mutex> lock(mu_);
  if (!problem.empty()) {
    malformed_.push_back(problem);
    return refused;
  }
  if (mode == Mode::kRefuse || mode == Mode::kRefuseQuotingKey) {
    return refused;
  }
  taken_.push_back({host, text});
  return ok;
}

}  // namespace zarix::test
