/*
 * Converts session descriptions and ICE candidates between their JSON texts and structs, and reads
 * media ids, Opus payload types and candidate addresses out of SDP or candidate text. An
 * order-preserving JSON type keeps encoded keys in insertion order. Every JSON failure, whether
 * thrown or found by a check, becomes a Fail result instead of escaping. The SDP readers split the
 * text into CR-stripped lines and whitespace fields and scan them once, tracking which m= section
 * they are in.
 */
#include "engine/webrtc/signal_text.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include <nlohmann/json.hpp>

namespace talvox::webrtc {

namespace {

using Json = nlohmann::ordered_json;

std::string Lower(std::string s) {
  // The cast through unsigned char keeps bytes above 127 from reaching tolower as negative values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Splits SDP text into lines without their CR/LF.
std::vector<std::string> Lines(const std::string& sdp) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(sdp);
  while (std::getline(in, line)) {
    // getline splits on LF only, so the CR of a CRLF ending is removed here; a last line without
    // an LF is still kept.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> Fields(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

}  // namespace

Result<SessionDescription> ParseSessionDescription(const std::string& text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!j.is_object()) return Fail("session description is not a JSON object");
  SessionDescription d;
  auto t = j.find("type");
  if (t == j.end() || !t->is_string()) return Fail("session description has no type");
  d.type = Lower(t->get<std::string>());
  if (d.type != "offer" && d.type != "pranswer" && d.type != "answer" && d.type != "rollback") {
    // The message quotes the type as it was sent, not lower-cased.
    return Fail("unknown session description type \"" + t->get<std::string>() + "\"");
  }
  auto s = j.find("sdp");
  // An absent or null sdp leaves d.sdp empty instead of failing.
  if (s != j.end() && !s->is_null()) {
    if (!s->is_string()) return Fail("session description sdp is not a string");
    d.sdp = s->get<std::string>();
  }
  return d;
}

Result<std::string> EncodeSessionDescription(const SessionDescription& d) {
  try {
    Json j;
    j["type"] = d.type;
    j["sdp"] = d.sdp;
    // dump throws on strings that are not valid UTF-8, and that becomes a Fail.
    return j.dump();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

Result<CandidateInit> ParseCandidateInit(const std::string& text) {
  Json j;
  try {
    j = Json::parse(text);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!j.is_object()) return Fail("ICE candidate is not a JSON object");
  CandidateInit c;
  auto cand = j.find("candidate");
  if (cand == j.end() || !cand->is_string()) return Fail("ICE candidate has no candidate text");
  c.candidate = cand->get<std::string>();
  if (auto m = j.find("sdpMid"); m != j.end() && !m->is_null()) {
    if (!m->is_string()) return Fail("ICE candidate sdpMid is not a string");
    c.sdpMid = m->get<std::string>();
  }
  if (auto m = j.find("sdpMLineIndex"); m != j.end() && !m->is_null()) {
    // Strings and fractions such as 1.5 are refused here; -1 passes this check and is refused by
    // the range check below.
    if (!m->is_number_unsigned() && !m->is_number_integer()) {
      return Fail("ICE candidate sdpMLineIndex is not a number");
    }
    long long v = m->get<long long>();
    if (v < 0 || v > 65535) return Fail("ICE candidate sdpMLineIndex out of range");
    c.sdpMLineIndex = static_cast<int>(v);
  }
  if (auto u = j.find("usernameFragment"); u != j.end() && !u->is_null()) {
    if (!u->is_string()) return Fail("ICE candidate usernameFragment is not a string");
    c.usernameFragment = u->get<std::string>();
  }
  return c;
}

Result<std::string> EncodeCandidateInit(const CandidateInit& c) {
  try {
    Json j;
    j["candidate"] = c.candidate;
    j["sdpMid"] = c.sdpMid ? Json(*c.sdpMid) : Json(nullptr);
    j["sdpMLineIndex"] = c.sdpMLineIndex ? Json(*c.sdpMLineIndex) : Json(nullptr);
    j["usernameFragment"] = c.usernameFragment ? Json(*c.usernameFragment) : Json(nullptr);
    return j.dump();
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

std::vector<std::string> MediaIDs(const std::string& sdp) {
  std::vector<std::string> mids;
  for (const std::string& line : Lines(sdp)) {
    if (line.starts_with("m=")) {
      mids.emplace_back();
    } else if (line.starts_with("a=mid:") && !mids.empty()) {
      mids.back() = line.substr(6);
    }
  }
  return mids;
}

std::vector<int> OpusPayloadTypes(const std::string& sdp) {
  std::vector<int> out;
  bool audio = false;
  std::vector<std::string> listed;
  for (const std::string& line : Lines(sdp)) {
    if (line.starts_with("m=")) {
      std::vector<std::string> f = Fields(line.substr(2));
      audio = !f.empty() && f[0] == "audio";
      // The fields after port and protocol are the listed formats: for "audio 9 UDP/TLS/RTP/SAVPF
      // 111 9 0 8" they are 111, 9, 0 and 8.
      listed.assign(f.size() > 3 ? f.begin() + 3 : f.end(), f.end());
      continue;
    }
    if (!audio || !line.starts_with("a=rtpmap:")) continue;
    std::vector<std::string> f = Fields(line.substr(9));
    if (f.size() < 2) continue;
    std::string codec = Lower(f[1]);
    if (!codec.starts_with("opus/48000")) continue;
    if (std::find(listed.begin(), listed.end(), f[0]) == listed.end()) continue;
    char* end = nullptr;
    long pt = std::strtol(f[0].c_str(), &end, 10);
    // end must reach the end of the string, so "111" gives 111 but "11x" is skipped.
    if (*end != '\0' || pt < 0 || pt > 127) continue;
    if (std::find(out.begin(), out.end(), static_cast<int>(pt)) == out.end()) {
      out.push_back(static_cast<int>(pt));
    }
  }
  return out;
}

std::string CandidateAddress(const std::string& candidate) {
  std::vector<std::string> f = Fields(candidate);
  return f.size() >= 5 ? f[4] : std::string();
}

}  // namespace talvox::webrtc
