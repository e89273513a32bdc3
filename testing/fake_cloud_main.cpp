// fake_cloud: the fake cloud as a program of its own, for tests that drive
// other processes (the browser tests, the desktop test). It listens on
// 127.0.0.1 at a free port, prints "http://127.0.0.1:PORT/openai/v1/" and a
// newline on standard output, and serves until standard input closes or it is
// killed. Tests script it and read what it recorded over HTTP on the same
// port, beside the cloud's own paths:
//   POST /_fake/answer?endpoint=E   body: a reply (below); the standing answer
//   POST /_fake/queue?endpoint=E    body: a reply; one-shot, used in order
//   GET  /_fake/requests            JSON array of recorded cloud requests
//   GET  /_fake/upload?n=N          the raw bytes of the "file" part of the
//                                   N-th (from 0) transcription request
//   POST /_fake/clear               forgets the recorded requests
// E is "audio/transcriptions" or "chat/completions". A reply is a JSON object
// {"status": 200, "body": "...", "delayMs": 0, "contentType": "..."}, every
// member optional; the helpers {"transcript": "text"} and {"chat": "text",
// "finish": "stop"} build the usual answers.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "testing/fake_cloud.h"

using namespace voxlet;
using namespace voxlet::testing;

namespace {

Json recordedToJson(const RecordedRequest& r) {
  Json out = Json::object();
  out["method"] = r.method;
  out["path"] = r.path;
  Json headers = Json::object();
  for (const auto& [name, value] : r.headers) headers[name] = value;
  out["headers"] = headers;
  Json parts = Json::array();
  for (const auto& p : r.parts) {
    Json part = Json::object();
    part["name"] = p.name;
    part["filename"] = p.filename;
    part["contentType"] = p.contentType;
    part["size"] = p.body.size();
    // Binary parts (audio) are reported by size only; text fields in full.
    if (p.filename.empty()) part["value"] = p.body;
    parts.push_back(part);
  }
  out["parts"] = parts;
  out["multipartError"] = r.multipartError;
  out["json"] = r.json;
  out["bodySize"] = r.body.size();
  return out;
}

}  // namespace

int main() {
  FakeCloud cloud;
  cloud.control([&cloud](const FakeCloud::ControlRequest& req, std::string& reply, std::string& contentType) -> bool {
    const std::string& path = req.path;
    auto param = [&req](const std::string& name) {
      auto it = req.params.find(name);
      return it == req.params.end() ? std::string() : it->second;
    };
    const std::string endpoint = param("endpoint");
    if (path == "/_fake/requests") {
      Json all = Json::array();
      for (const auto& r : cloud.requests()) all.push_back(recordedToJson(r));
      reply = dumpJson(all);
      return true;
    }
    if (path == "/_fake/upload") {
      auto uploads = cloud.requests("audio/transcriptions");
      size_t n = std::strtoul(param("n").c_str(), nullptr, 10);
      if (n >= uploads.size() || !uploads[n].part("file")) return false;
      reply = uploads[n].part("file")->body;
      contentType = "application/octet-stream";
      return true;
    }
    if (path == "/_fake/clear") {
      cloud.clear();
      reply = "true";
      return true;
    }
    if (path != "/_fake/answer" && path != "/_fake/queue") return false;
    Result<Json> parsed = parseJson(req.body);
    if (!parsed.ok() || !parsed.value.is_object() || endpoint.empty()) return false;
    const Json& j = parsed.value;
    Reply r;
    std::string text;
    int64_t number = 0;
    if (findMember(j, "transcript")) {
      readMember(j, "transcript", text);
      r = Reply::transcript(text);
    } else if (findMember(j, "chat")) {
      std::string finish = "stop";
      readMember(j, "chat", text);
      readMember(j, "finish", finish);
      r = Reply::chat(text, finish);
    }
    if (findMember(j, "body")) readMember(j, "body", r.body);
    if (findMember(j, "contentType")) readMember(j, "contentType", r.contentType);
    if (findMember(j, "status") && readMember(j, "status", number).ok()) r.status = static_cast<int>(number);
    if (findMember(j, "delayMs") && readMember(j, "delayMs", number).ok()) r.delay = std::chrono::milliseconds(number);
    if (path == "/_fake/answer") {
      cloud.answer(endpoint, r);
    } else {
      cloud.queue(endpoint, r);
    }
    reply = "true";
    return true;
  });
  std::printf("%s\n", cloud.base().c_str());
  std::fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
