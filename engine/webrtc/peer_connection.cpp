#include "engine/webrtc/peer_connection.h"

#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "engine/clock.h"
#include "engine/webrtc/connection_state.h"
#include "engine/webrtc/peer_impl.h"
#include "engine/webrtc/srtp_sender.h"

namespace talvox::webrtc {

namespace {

constexpr GstClockTime kSampleDuration = 20 * GST_MSECOND;
constexpr uint64_t kSamplesPerFrame = 960;  // RTP time stamp units (48 kHz) per sample
constexpr int kOpusPayloadType = 111;
// RTCP at least this often, so that a silent remote is noticed and a round
// trip is measured soon after audio starts.
constexpr guint64 kRTCPMinInterval = GST_SECOND;
// Limits of the waits for the stack's answers.
constexpr auto kDescriptionTimeout = std::chrono::seconds(10);
constexpr auto kStatsTimeout = std::chrono::seconds(1);

// Every codec the audio section offers, Opus first (the only one read or sent).
constexpr const char* kCodecPreferences =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
    "encoding-params=(string)2,minptime=(string)10,useinbandfec=(string)1;"
    "application/x-rtp,media=audio,encoding-name=G722,payload=9,clock-rate=8000;"
    "application/x-rtp,media=audio,encoding-name=PCMU,payload=0,clock-rate=8000;"
    "application/x-rtp,media=audio,encoding-name=PCMA,payload=8,clock-rate=8000";
constexpr const char* kSampleCaps = "audio/x-opus,channel-mapping-family=0,channels=2,rate=48000";

std::string ErrorText(GError* err, const char* fallback) {
  std::string s = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return s;
}

// A promise whose fulfilment can be waited for with a limit, and that stops
// waiting when the connection closes.
class Promise {
 public:
  Promise() : state_(std::make_shared<Shared>()) {
    auto* hold = new std::shared_ptr<Shared>(state_);
    promise_ = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
          // A copy: once `done` is set the waiter may drop the promise, and
          // with it `data`, before this function has returned.
          auto s = *static_cast<std::shared_ptr<Shared>*>(data);
          {
            std::lock_guard lock(s->mu);
            s->done = true;
          }
          s->cv.notify_all();
        },
        hold, [](gpointer data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
  }
  ~Promise() { gst_promise_unref(promise_); }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;

  GstPromise* get() const { return promise_; }

  // The reply once the promise was answered; an error when it was not
  // answered in time, was interrupted, or the connection closed meanwhile.
  Result<const GstStructure*> Wait(const std::atomic<bool>& closed, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(state_->mu);
    while (!state_->done) {
      if (closed.load()) return Fail("connection closed");
      if (std::chrono::steady_clock::now() >= deadline) return Fail("no answer from the WebRTC stack");
      state_->cv.wait_for(lock, std::chrono::milliseconds(50));
    }
    lock.unlock();
    if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) return Fail("request interrupted");
    return gst_promise_get_reply(promise_);
  }

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Shared> state_;
  GstPromise* promise_ = nullptr;
};

// The "error" field a failed request puts into its reply, if any.
std::optional<std::string> ReplyError(const GstStructure* reply) {
  if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
  GError* err = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
  return ErrorText(err, "request failed");
}

State FromStack(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return State::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return State::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return State::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return State::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return State::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return State::Closed;
  }
  return State::New;
}

GstWebRTCSDPType SDPType(const std::string& type) {
  if (type == "offer") return GST_WEBRTC_SDP_TYPE_OFFER;
  if (type == "pranswer") return GST_WEBRTC_SDP_TYPE_PRANSWER;
  if (type == "answer") return GST_WEBRTC_SDP_TYPE_ANSWER;
  return GST_WEBRTC_SDP_TYPE_ROLLBACK;
}

bool HasControlCharacters(const std::string& s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool HasProperty(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

// Limits host candidates to the given addresses, turns UPnP and ICE-TCP off.
Status ConfigureICEAgent(GstElement* webrtc, const ICESettings& ice) {
  GObject* iceAgent = nullptr;
  g_object_get(webrtc, "ice-agent", &iceAgent, nullptr);
  if (!iceAgent) return Fail("webrtcbin has no ICE agent");
  if (HasProperty(iceAgent, "ice-tcp")) g_object_set(iceAgent, "ice-tcp", FALSE, nullptr);
  Status st;
  if (!ice.LocalAddresses.empty()) {
    NiceAgent* agent = nullptr;
    if (HasProperty(iceAgent, "agent")) g_object_get(iceAgent, "agent", &agent, nullptr);
    if (!agent) {
      st = Fail("the ICE agent cannot be limited to local addresses");
    } else {
      g_object_set(agent, "upnp", FALSE, nullptr);
      for (const std::string& a : ice.LocalAddresses) {
        NiceAddress addr;
        nice_address_init(&addr);
        if (!nice_address_set_from_string(&addr, a.c_str()) || !nice_agent_add_local_address(agent, &addr)) {
          st = Fail("cannot use ICE address \"" + a + "\"");
          break;
        }
      }
      g_object_unref(agent);
    }
  }
  g_object_unref(iceAgent);
  return st;
}

GstElement* FindRtpbin(GstElement* webrtc) {
  if (GstElement* e = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin")) return e;
  GstElement* found = nullptr;
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && std::strcmp(GST_OBJECT_NAME(f), "rtpbin") == 0) found = GST_ELEMENT(gst_object_ref(e));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// Received packets past the stack's receive queue. Inside the stack each
// transport's receive path is ICE source -> queue -> DTLS/SRTP decoder, and
// the queue hands every packet from the ICE thread to a thread of its own: a
// wake-up and a sleep per packet for nothing once the connection is up (the
// queue only holds packets while the decoder is not ready yet). From then on
// a probe on the queue's input hands each packet straight to the decoder, on
// the ICE thread. The queue's output is skipped on purpose: the stack blocks
// it whenever ICE leaves "connected", and a block there must never stall the
// ICE thread, which also answers the far end's connectivity checks. Pushes
// into the decoder hold its pad's stream lock, so the few packets still in
// the queue at the switch never run through it at the same time as ours.
// The caps filter between the ICE source and the queue only stamps the
// stream's caps, which reached the decoder with the first packets, so the
// probe sits on its input when there is one and skips it too.
struct QueueBypass {
  GstPad* target;  // the decoder's input (a reference)
};

GstPadProbeReturn PassQueue(GstPad*, GstPadProbeInfo* info, gpointer user) {
  auto* by = static_cast<QueueBypass*>(user);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    (void)gst_pad_chain(by->target, GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    (void)gst_pad_chain_list(by->target, GST_PAD_PROBE_INFO_BUFFER_LIST(info));
  } else {
    return GST_PAD_PROBE_OK;
  }
  // Taken over: the packet went on (or was refused downstream, which the
  // queue would not have reported to the ICE source either).
  GST_PAD_PROBE_INFO_DATA(info) = nullptr;
  GST_PAD_PROBE_INFO_FLOW_RETURN(info) = GST_FLOW_OK;
  return GST_PAD_PROBE_HANDLED;
}

// Puts PassQueue on every transport receive queue of `webrtc`; returns how many.
int BypassReceiveQueues(GstElement* webrtc) {
  int n = 0;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    GstObject* parent = gst_object_get_parent(GST_OBJECT(e));
    const bool receiveQueue = f && std::strcmp(GST_OBJECT_NAME(f), "queue") == 0 && parent &&
                              std::strcmp(G_OBJECT_TYPE_NAME(parent), "TransportReceiveBin") == 0;
    if (parent) gst_object_unref(parent);
    if (receiveQueue) {
      GstPad* in = gst_element_get_static_pad(e, "sink");
      GstPad* out = gst_element_get_static_pad(e, "src");
      GstPad* target = out ? gst_pad_get_peer(out) : nullptr;
      if (GstPad* feed = in ? gst_pad_get_peer(in) : nullptr) {
        GstElement* up = gst_pad_get_parent_element(feed);
        GstElementFactory* uf = up ? gst_element_get_factory(up) : nullptr;
        if (uf && std::strcmp(GST_OBJECT_NAME(uf), "capsfilter") == 0) {
          if (GstPad* upIn = gst_element_get_static_pad(up, "sink")) {
            gst_object_unref(in);
            in = upIn;
          }
        }
        if (up) gst_object_unref(up);
        gst_object_unref(feed);
      }
      if (in && target) {
        gst_pad_add_probe(in, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          PassQueue, new QueueBypass{target}, [](gpointer p) {
                            auto* by = static_cast<QueueBypass*>(p);
                            gst_object_unref(by->target);
                            delete by;
                          });
        target = nullptr;
        ++n;
      }
      if (target) gst_object_unref(target);
      if (out) gst_object_unref(out);
      if (in) gst_object_unref(in);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return n;
}

// Our audio goes from the RTP session straight into the ICE agent, which
// sends it on the selected pair (through the relay when that is one), as
// the transport's sink would: without its clock synchronisation element,
// its funnel (which merges RTP with DTLS and RTCP) and the sink's own
// locking per packet. Where the negotiated SRTP profile is AES-128 counter
// mode with HMAC-SHA1 (what the DTLS handshake picks between WebRTC peers),
// the packet is protected here with the encoder's own master key
// (SRTPSender), in place of the encoder, whose crypto library costs about
// five times as much per packet; the encoder then only protects RTCP. A key
// set again later (which only a new handshake would do) goes back to the
// encoder. Otherwise the encoder protects the packet and the probe sits on
// its output.
struct SendStraight {
  NiceAgent* agent = nullptr;  // a reference
  guint stream = 0;
  guint component = 0;
  std::unique_ptr<SRTPSender> srtp;  // null: the encoder protects
  std::shared_ptr<std::atomic<int>> keySets;  // the encoder's key settings so far
  int keySetsAtStart = 0;
};

constexpr size_t kMaxDatagram = 1500;

GstPadProbeReturn SendToAgent(GstPad*, GstPadProbeInfo* info, gpointer user) {
  if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER)) return GST_PAD_PROBE_OK;
  auto* s = static_cast<SendStraight*>(user);
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (s->srtp && s->keySets->load(std::memory_order_relaxed) != s->keySetsAtStart) return GST_PAD_PROBE_OK;
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  if (s->srtp) {
    uint8_t packet[kMaxDatagram];
    const size_t n = s->srtp->Protect(std::span<const uint8_t>(map.data, map.size), packet);
    gst_buffer_unmap(buf, &map);
    if (n == 0) return GST_PAD_PROBE_OK;  // not ours to protect: the encoder does it
    // A packet the socket refuses is lost, as it would be in the sink.
    (void)nice_agent_send(s->agent, s->stream, s->component, static_cast<guint>(n), reinterpret_cast<const gchar*>(packet));
  } else {
    (void)nice_agent_send(s->agent, s->stream, s->component, static_cast<guint>(map.size),
                          reinterpret_cast<const gchar*>(map.data));
    gst_buffer_unmap(buf, &map);
  }
  return GST_PAD_PROBE_DROP;  // sent: the rest of the way is skipped
}

GstElement* FindByFactory(GstElement* bin, const char* factory, int* count) {
  GstElement* found = nullptr;
  *count = 0;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f && std::strcmp(GST_OBJECT_NAME(f), factory) == 0) {
      if (++*count == 1) found = GST_ELEMENT(gst_object_ref(e));
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

GstPad* PadWithPrefix(GstElement* e, bool src, const char* prefix) {
  GstPad* out = nullptr;
  GstIterator* it = src ? gst_element_iterate_src_pads(e) : gst_element_iterate_sink_pads(e);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* pad = GST_PAD(g_value_get_object(&item));
    if (!out && g_str_has_prefix(GST_OBJECT_NAME(pad), prefix)) out = GST_PAD(gst_object_ref(pad));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return out;
}

// The encoder's master key when its RTP profile is one SRTPSender speaks
// (AES-128-ICM with HMAC-SHA1-80 or -32, no MKI): key and salt, tag size.
std::optional<std::pair<std::vector<uint8_t>, size_t>> SenderKey(GstElement* enc) {
  if (!HasProperty(enc, "key") || !HasProperty(enc, "rtp-cipher") || !HasProperty(enc, "rtp-auth")) return std::nullopt;
  GstBuffer* key = nullptr;
  GstBuffer* mki = nullptr;
  gint cipher = -1, auth = -1;
  g_object_get(enc, "key", &key, "rtp-cipher", &cipher, "rtp-auth", &auth, nullptr);
  if (HasProperty(enc, "mki")) g_object_get(enc, "mki", &mki, nullptr);
  std::optional<std::pair<std::vector<uint8_t>, size_t>> out;
  constexpr gint kAES128ICM = 1, kHMACSHA1_32 = 1, kHMACSHA1_80 = 2;
  const bool noMKI = !mki || gst_buffer_get_size(mki) == 0;
  if (key && noMKI && cipher == kAES128ICM && (auth == kHMACSHA1_80 || auth == kHMACSHA1_32) &&
      gst_buffer_get_size(key) == SRTPSender::kMasterKeyBytes + SRTPSender::kMasterSaltBytes) {
    std::vector<uint8_t> bytes(gst_buffer_get_size(key));
    gst_buffer_extract(key, 0, bytes.data(), bytes.size());
    out.emplace(std::move(bytes), auth == kHMACSHA1_80 ? 10 : 4);
  }
  if (key) gst_buffer_unref(key);
  if (mki) gst_buffer_unref(mki);
  return out;
}

// Puts SendToAgent on the connection's one SRTP encoder (all media share one
// transport); false when the stack is not laid out so. `lastSequence`: the
// last RTP sequence number the encoder protected.
bool SendRTPStraightToAgent(GstElement* webrtc, std::shared_ptr<std::atomic<int>> keySets, uint16_t lastSequence) {
  int encoders = 0, sinks = 0;
  GstElement* enc = FindByFactory(webrtc, "srtpenc", &encoders);
  GstElement* sink = FindByFactory(webrtc, "nicesink", &sinks);
  bool done = false;
  if (enc && sink && encoders == 1 && sinks == 1 && HasProperty(sink, "agent") && HasProperty(sink, "stream") &&
      HasProperty(sink, "component")) {
    auto s = std::make_unique<SendStraight>();
    g_object_get(sink, "agent", &s->agent, "stream", &s->stream, "component", &s->component, nullptr);
    s->keySetsAtStart = keySets->load();
    s->keySets = std::move(keySets);
    if (auto key = SenderKey(enc)) {
      if (auto sender = SRTPSender::Create(key->first, key->second, lastSequence)) s->srtp = std::move(*sender);
      OPENSSL_cleanse(key->first.data(), key->first.size());
    }
    GstPad* pad = s->srtp ? PadWithPrefix(enc, false, "rtp_sink_") : PadWithPrefix(enc, true, "rtp_src_");
    if (pad && s->agent && NICE_IS_AGENT(s->agent) && s->stream > 0) {
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, SendToAgent, s.release(), [](gpointer p) {
        auto* st = static_cast<SendStraight*>(p);
        g_object_unref(st->agent);
        delete st;
      });
      done = true;
    } else if (s->agent) {
      g_object_unref(s->agent);
    }
    if (pad) gst_object_unref(pad);
  }
  if (enc) gst_object_unref(enc);
  if (sink) gst_object_unref(sink);
  return done;
}

GstBusSyncReply OnBusMessage(GstBus*, GstMessage* msg, gpointer user) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    auto* self = static_cast<PeerConnection::Impl*>(user);
    if (!self->closed.load()) {
      self->pipelineErrorNanos.store(NowNanos());
      if (auto me = self->weak_from_this().lock()) {
        Runtime::Get().Events().Post([me] { me->evaluateState(); });
      }
    }
  }
  return GST_BUS_DROP;  // nobody reads the bus; keep it from growing
}

}  // namespace

std::string_view StateName(State s) {
  switch (s) {
    case State::New: return "new";
    case State::Connecting: return "connecting";
    case State::Connected: return "connected";
    case State::Disconnected: return "disconnected";
    case State::Failed: return "failed";
    case State::Closed: return "closed";
  }
  return "new";
}

// ---------------------------------------------------------------------------
// Impl: construction

PeerConnection::Impl::Impl(std::string id) : peerID(std::move(id)) {}

PeerConnection::Impl::~Impl() {
  if (pipeline) {
    if (!tornDown) {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      cutStackSignals();
    }
    GstBus* bus = gst_element_get_bus(pipeline);
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
  }
  if (sourcePad) {
    if (GstPad* peer = gst_pad_get_peer(sourcePad)) {
      gst_pad_unlink(sourcePad, peer);
      gst_object_unref(peer);
    }
    gst_pad_set_active(sourcePad, FALSE);
    gst_object_unref(sourcePad);
  }
  if (directPad) gst_object_unref(directPad);
  if (sinkPad) gst_object_unref(sinkPad);
  if (rtpbin) gst_object_unref(rtpbin);
  if (pipeline) gst_object_unref(pipeline);
}

namespace {

// Sinks and the stack's clocksync elements would hold each packet until the
// clock reaches its time stamp.
void DontSync(GstElement* element) {
  if (GST_IS_BIN(element)) return;
  GParamSpec* sync = g_object_class_find_property(G_OBJECT_GET_CLASS(element), "sync");
  if (sync && G_PARAM_SPEC_VALUE_TYPE(sync) == G_TYPE_BOOLEAN && (sync->flags & G_PARAM_WRITABLE)) {
    g_object_set(element, "sync", FALSE, nullptr);
  }
}

void DontSyncSinks(GstBin* bin) {
  GstIterator* it = gst_bin_iterate_recurse(bin);
  GValue item = G_VALUE_INIT;
  for (bool done = false; !done;) {
    switch (gst_iterator_next(it, &item)) {
      case GST_ITERATOR_OK:
        DontSync(GST_ELEMENT(g_value_get_object(&item)));
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        gst_iterator_resync(it);  // setting an element twice is harmless
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

}  // namespace

void PeerConnection::Impl::onDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer user) {
  DontSync(element);
  // The transport's encoder: RTP may pass once it has its key.
  GstElementFactory* f = gst_element_get_factory(element);
  if (f && std::strcmp(GST_OBJECT_NAME(f), "dtlssrtpenc") == 0) {
    g_signal_connect(element, "on-key-set", G_CALLBACK(onKeySet), user);
  }
}

void PeerConnection::Impl::onKeySet(GstElement*, gpointer user) {
  auto* self = static_cast<Impl*>(user);
  // The stack lifts its hold on RTP in an earlier handler of this signal;
  // the starter packet goes out from the events worker, not from inside
  // the encoder's signal.
  self->keySet.store(true);
  self->keySets->fetch_add(1);
  if (self->closed) return;
  if (auto me = self->weak_from_this().lock()) {
    Runtime::Get().Events().Post([me] {
      std::lock_guard lock(me->sendMu);
      me->maybeSendStarter();
    });
  }
}

Status PeerConnection::Impl::build(const ICESettings& ice) {
  constexpr std::string_view kCreating = "creating peer connection";
  if (auto st = EnsureGStreamer(); !st) return FailWrap(kCreating, st.error());
  auto stun = STUNServerForAgent(ice);
  if (!stun) return FailWrap(kCreating, stun.error());
  if (auto st = ValidateICESettings(ice); !st) return FailWrap(kCreating, st.error());

  pipeline = gst_pipeline_new(nullptr);
  if (!pipeline) return FailWrap(kCreating, Error("cannot create a pipeline"));
  gst_object_ref_sink(pipeline);
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(bus, OnBusMessage, this, nullptr);
  gst_object_unref(bus);

  // Packets leave as soon as they are written: no sink inside the stack may
  // wait on the clock for a sample's time stamp (see the audio track below).
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(onDeepElementAdded), this);

  webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!webrtc) return FailWrap(kCreating, Error("GStreamer element webrtcbin is not available"));
  gst_bin_add(GST_BIN(pipeline), webrtc);
  DontSyncSinks(GST_BIN(webrtc));
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  if (!stun->empty()) g_object_set(webrtc, "stun-server", stun->c_str(), nullptr);
  for (const std::string& url : ice.TURNURLs) {
    auto turn = ParseTURNURL(url);
    if (!turn) return FailWrap(kCreating, turn.error());
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtc, "add-turn-server", TURNServerForAgent(*turn).c_str(), &added);
    if (!added) return FailWrap(kCreating, Error("the WebRTC stack refused TURN server \"" + RedactTURNURL(url) + "\""));
  }
  if (ice.Policy == "relay") {
    g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  }
  if (auto st = ConfigureICEAgent(webrtc, ice); !st) return FailWrap(kCreating, st.error());
  rtpbin = FindRtpbin(webrtc);
  if (!rtpbin) return FailWrap(kCreating, Error("webrtcbin has no rtpbin"));

  // The local audio track: Opus samples in, one RTP packet per sample out.
  // Samples carry evenly spaced stamps (+20 ms each, so the RTP time stamp
  // steps by 960), but nothing may wait on the clock for them: every extra
  // packet that is not 20 ms of audio (probe replies, control messages, the
  // starter packet) would then hold all later audio back by another 20 ms
  // for the rest of the call. So no element of the stack syncs
  // (DontSyncSinks): each sample leaves as it is written, on the writer's
  // thread.
  constexpr std::string_view kTrack = "creating audio track";
  payloader = gst_element_factory_make("rtpopuspay", nullptr);
  if (!payloader) return FailWrap(kTrack, Error("GStreamer element rtpopuspay is not available"));
  g_object_set(payloader, "pt", kOpusPayloadType, nullptr);
  gst_bin_add(GST_BIN(pipeline), payloader);
  sourcePad = gst_pad_new("audio_src", GST_PAD_SRC);
  if (!sourcePad) return FailWrap(kTrack, Error("cannot create a source pad"));
  gst_object_ref_sink(sourcePad);
  GstPad* payloaderSink = gst_element_get_static_pad(payloader, "sink");
  GstPadLinkReturn linked = gst_pad_link(sourcePad, payloaderSink);
  gst_object_unref(payloaderSink);
  if (GST_PAD_LINK_FAILED(linked)) return FailWrap(kTrack, Error("cannot link the audio source to rtpopuspay"));
  if (!gst_pad_set_active(sourcePad, TRUE)) return FailWrap(kTrack, Error("cannot start the audio source"));

  // The audio section: one sendrecv transceiver offering Opus, G.722, PCMU, PCMA.
  constexpr std::string_view kAdding = "adding audio track";
  sinkPad = gst_element_request_pad_simple(webrtc, "sink_%u");
  if (!sinkPad) return FailWrap(kAdding, Error("webrtcbin refused a sink pad"));
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sinkPad, "transceiver", &transceiver, nullptr);
  if (!transceiver) return FailWrap(kAdding, Error("webrtcbin made no transceiver"));
  GstCaps* prefs = gst_caps_from_string(kCodecPreferences);
  g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, "codec-preferences",
               prefs, nullptr);
  gst_caps_unref(prefs);
  gst_object_unref(transceiver);

  g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), this);
  g_signal_connect(webrtc, "notify::connection-state", G_CALLBACK(onConnectionState), this);
  g_signal_connect(webrtc, "on-data-channel", G_CALLBACK(onDataChannelSignal), this);
  g_signal_connect(webrtc, "pad-added", G_CALLBACK(onWebrtcPadAdded), this);
  g_signal_connect(rtpbin, "pad-added", G_CALLBACK(onRtpbinPadAdded), this);

  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return FailWrap(kCreating, Error("cannot start the connection's pipeline"));
  }
  return {};
}

// ---------------------------------------------------------------------------
// Impl: descriptions

Status PeerConnection::Impl::applyDescription(const SessionDescription& d, bool local) {
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new(&sdp);
  if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(d.sdp.data()),
                                   static_cast<guint>(d.sdp.size()), sdp) != GST_SDP_OK ||
      (d.type != "rollback" && gst_sdp_message_medias_len(sdp) == 0)) {
    gst_sdp_message_free(sdp);
    return Fail("invalid SDP");
  }
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(SDPType(d.type), sdp);
  Promise promise;
  g_signal_emit_by_name(webrtc, local ? "set-local-description" : "set-remote-description", desc, promise.get());
  gst_webrtc_session_description_free(desc);
  auto reply = promise.Wait(closed, kDescriptionTimeout);
  if (!reply) return std::unexpected(reply.error());
  if (auto err = ReplyError(*reply)) return Fail(*err);
  return {};
}

Result<std::string> PeerConnection::Impl::makeDescription(bool offer) {
  Promise promise;
  g_signal_emit_by_name(webrtc, offer ? "create-offer" : "create-answer", nullptr, promise.get());
  auto reply = promise.Wait(closed, kDescriptionTimeout);
  if (!reply) return std::unexpected(reply.error());
  if (auto err = ReplyError(*reply)) return Fail(*err);
  GstWebRTCSessionDescription* desc = nullptr;
  if (!*reply || !gst_structure_get(*reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc,
                                    nullptr) ||
      !desc) {
    return Fail("the WebRTC stack returned no description");
  }
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text ? text : "";
  g_free(text);
  gst_webrtc_session_description_free(desc);
  return out;
}

Result<std::string> PeerConnection::Impl::createOffer() {
  if (closed) return Fail("creating offer: connection closed");
  auto sdp = makeDescription(true);
  if (!sdp) return FailWrap("creating offer", sdp.error());
  SessionDescription d{"offer", *sdp};
  {
    std::lock_guard lock(midMu);
    localMids = MediaIDs(d.sdp);
  }
  if (auto st = applyDescription(d, true); !st) return FailWrap("setting local description", st.error());
  d.sdp = withGatheredCandidates(d.sdp);
  auto text = EncodeSessionDescription(d);
  if (!text) return FailWrap("marshaling offer", text.error());
  return *text;
}

Result<std::string> PeerConnection::Impl::handleOffer(const std::string& offer) {
  auto d = ParseSessionDescription(offer);
  if (!d) return FailWrap("unmarshaling offer", d.error());
  if (closed) return Fail("setting remote description: connection closed");
  setRemoteFacts(d->sdp);
  if (auto st = applyDescription(*d, false); !st) return FailWrap("setting remote description", st.error());
  remoteDescriptionSet = true;
  auto sdp = makeDescription(false);
  if (!sdp) return FailWrap("creating answer", sdp.error());
  SessionDescription answer{"answer", *sdp};
  {
    std::lock_guard lock(midMu);
    localMids = MediaIDs(answer.sdp);
  }
  if (auto st = applyDescription(answer, true); !st) return FailWrap("setting local description", st.error());
  startSending();
  answer.sdp = withGatheredCandidates(answer.sdp);
  auto text = EncodeSessionDescription(answer);
  if (!text) return FailWrap("marshaling answer", text.error());
  return *text;
}

Status PeerConnection::Impl::handleAnswer(const std::string& answer) {
  auto d = ParseSessionDescription(answer);
  if (!d) return FailWrap("unmarshaling answer", d.error());
  if (closed) return Fail("connection closed");
  setRemoteFacts(d->sdp);
  if (auto st = applyDescription(*d, false); !st) return st;
  remoteDescriptionSet = true;
  startSending();
  return {};
}

std::string PeerConnection::Impl::withGatheredCandidates(const std::string& sdp) {
  // Applying the local description gathered the host candidates at once;
  // the stack files them into its local description in tasks queued behind
  // that step. A statistics request queued now runs after them. It gets
  // the description's own time: candidates trickled meanwhile reach the
  // far end before this description and are refused there, so on a
  // starved machine a description sent without its candidates leaves the
  // far end nothing to check.
  Promise barrier;
  g_signal_emit_by_name(webrtc, "get-stats", nullptr, barrier.get());
  if (!barrier.Wait(closed, kDescriptionTimeout)) return sdp;
  GstWebRTCSessionDescription* desc = nullptr;
  g_object_get(webrtc, "local-description", &desc, nullptr);
  if (!desc) return sdp;
  gchar* text = gst_sdp_message_as_text(desc->sdp);
  std::string out = text ? text : sdp;
  g_free(text);
  gst_webrtc_session_description_free(desc);
  return out;
}

void PeerConnection::Impl::setRemoteFacts(const std::string& sdp) {
  uint64_t mask[2] = {0, 0};
  for (int pt : OpusPayloadTypes(sdp)) mask[pt / 64] |= uint64_t{1} << (pt % 64);
  opusPTs[0] = mask[0];
  opusPTs[1] = mask[1];
  std::lock_guard lock(midMu);
  remoteMids = MediaIDs(sdp);
}

bool PeerConnection::Impl::isOpus(int pt) const {
  if (pt < 0 || pt > 127) return false;
  return (opusPTs[pt / 64].load(std::memory_order_relaxed) >> (pt % 64)) & 1;
}

// ---------------------------------------------------------------------------
// Impl: candidates

Status PeerConnection::Impl::addICECandidate(const std::string& candidate) {
  auto c = ParseCandidateInit(candidate);
  if (!c) return FailWrap("unmarshaling ICE candidate", c.error());
  if (closed) return Fail("connection closed");
  if (!remoteDescriptionSet) return Fail("remote description is not set");
  std::string text = c->candidate;
  if (text.starts_with("a=")) text.erase(0, 2);
  if (text.empty()) return {};  // end of candidates: nothing to add
  if (!text.starts_with("candidate:") || HasControlCharacters(text)) {
    return Fail("invalid ICE candidate \"" + c->candidate + "\"");
  }
  int mline = -1;
  {
    std::lock_guard lock(midMu);
    if (c->sdpMid) {
      auto it = std::find(remoteMids.begin(), remoteMids.end(), *c->sdpMid);
      if (it == remoteMids.end()) return Fail("unknown sdpMid \"" + *c->sdpMid + "\"");
      mline = static_cast<int>(it - remoteMids.begin());
    } else if (c->sdpMLineIndex) {
      if (*c->sdpMLineIndex >= static_cast<int>(remoteMids.size())) {
        return Fail("sdpMLineIndex " + std::to_string(*c->sdpMLineIndex) + " out of range");
      }
      mline = *c->sdpMLineIndex;
    } else {
      return Fail("ICE candidate has neither sdpMid nor sdpMLineIndex");
    }
  }
  g_signal_emit_by_name(webrtc, "add-ice-candidate", static_cast<guint>(mline), text.c_str());
  return {};
}

void PeerConnection::Impl::onIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer user) {
  auto* self = static_cast<Impl*>(user);
  if (self->closed || !candidate) return;
  HandlerScope scope;
  CandidateInit c;
  c.candidate = candidate;
  if (c.candidate.starts_with("a=")) c.candidate.erase(0, 2);
  if (c.candidate.empty()) return;  // end of gathering produces nothing
  if (c.candidate.find(" typ relay") != std::string::npos) self->relayGathered.store(true);
  {
    std::lock_guard lock(self->midMu);
    if (mline < self->localMids.size()) c.sdpMid = self->localMids[mline];
  }
  c.sdpMLineIndex = static_cast<int>(mline);
  auto json = EncodeCandidateInit(c);
  if (json && self->onSignal) self->onSignal("", *json);
}

// ---------------------------------------------------------------------------
// Impl: sending

void PeerConnection::Impl::startSending() {
  std::lock_guard lock(sendMu);
  if (sending || closed) return;
  // The transport's sinks exist by now; the stack may have set them to sync.
  DontSyncSinks(GST_BIN(webrtc));
  GstPad* src = gst_element_get_static_pad(payloader, "src");
  GstPadLinkReturn r = gst_pad_link(src, sinkPad);
  gst_object_unref(src);
  sending = GST_PAD_LINK_SUCCESSFUL(r);
  if (!sending) return;
  // Watches the payloader's packets until we packetise ourselves.
  GstPad* payloaded = gst_element_get_static_pad(payloader, "src");
  payloadedProbe = gst_pad_add_probe(payloaded, GST_PAD_PROBE_TYPE_BUFFER, onPayloaded, this, nullptr);
  gst_object_unref(payloaded);
  // What a source element would announce before its first buffer.
  gst_pad_push_event(sourcePad, gst_event_new_stream_start("talvox-audio"));
  GstCaps* caps = gst_caps_from_string(kSampleCaps);
  gst_pad_push_event(sourcePad, gst_event_new_caps(caps));
  gst_caps_unref(caps);
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(sourcePad, gst_event_new_segment(&segment));
  maybeSendStarter();
}

void PeerConnection::Impl::maybeSendStarter() {
  if (!sending || starterSent || !keySet.load() || closed) return;
  starterSent = true;
  // One packet with an empty payload starts the RTP session's sender, which
  // then sends RTCP reports every second or so even while no audio flows:
  // that steady trickle is how the far side tells a silent member from a
  // vanished one. Receivers pass no empty payload on.
  (void)pushSampleLocked({});
}

Status PeerConnection::Impl::writeAudio(std::span<const uint8_t> data) {
  if (data.empty()) return Fail("empty audio sample");
  std::lock_guard lock(sendMu);
  if (!sending) return {};  // not negotiated yet, or closed: dropped
  if (!transportUp.load(std::memory_order_relaxed)) return {};  // nobody to hear it yet: dropped
  if (!keySet.load(std::memory_order_relaxed)) return {};  // the stack would hold the writer
  return pushSampleLocked(data);
}

namespace {

constexpr size_t kRTPHeaderBytes = 12;

void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace

GstPadProbeReturn PeerConnection::Impl::onPayloaded(GstPad*, GstPadProbeInfo* info, gpointer user) {
  auto* self = static_cast<Impl*>(user);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(GST_PAD_PROBE_INFO_BUFFER(info), GST_MAP_READ, &rtp)) {
    self->made = Made{};
    return GST_PAD_PROBE_OK;
  }
  Made& m = self->made;
  m.seen = true;
  m.bare = gst_rtp_buffer_get_header_len(&rtp) == kRTPHeaderBytes && !gst_rtp_buffer_get_padding(&rtp) &&
           !gst_rtp_buffer_get_extension(&rtp) && gst_rtp_buffer_get_csrc_count(&rtp) == 0;
  m.pt = gst_rtp_buffer_get_payload_type(&rtp);
  m.seq = gst_rtp_buffer_get_seq(&rtp);
  m.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
  m.ssrc = gst_rtp_buffer_get_ssrc(&rtp);
  gst_rtp_buffer_unmap(&rtp);
  return GST_PAD_PROBE_OK;
}

void PeerConnection::Impl::goDirectLocked() {
  // The payloader's packet went all the way, so every element on it has the
  // stream's caps, segment and SSRC; the RTP session has them too and keeps
  // counting our packets for its sender reports.
  const int id = sendSession.load();
  if (!made.seen || !made.bare || id < 0 || samplesSent == 0) return;
  GstElement* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-session", static_cast<guint>(id), &session);
  if (!session) return;
  GstPad* pad = gst_element_get_static_pad(session, "send_rtp_sink");
  gst_object_unref(session);
  if (!pad) return;
  if (!gst_pad_has_current_caps(pad)) {
    gst_object_unref(pad);
    return;
  }
  directPad = pad;
  (void)SendRTPStraightToAgent(webrtc, keySets, made.seq);
  nextSeq = static_cast<uint16_t>(made.seq + 1);
  rtpTime0 = made.timestamp - static_cast<uint32_t>((samplesSent - 1) * kSamplesPerFrame);
  GstPad* payloaded = gst_element_get_static_pad(payloader, "src");
  gst_pad_remove_probe(payloaded, payloadedProbe);
  gst_object_unref(payloaded);
  payloadedProbe = 0;
}

Status PeerConnection::Impl::pushSampleLocked(std::span<const uint8_t> data) {
  if (directPad) {
    // What the payloader would make: version 2, no marker, its payload type,
    // SSRC and sequence, the time stamp 960 on per sample.
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, kRTPHeaderBytes + data.size(), nullptr);
    GstMapInfo map;
    if (!buf || !gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
      if (buf) gst_buffer_unref(buf);
      return Fail("writing sample: out of memory");
    }
    uint8_t* p = map.data;
    p[0] = 0x80;
    p[1] = made.pt & 0x7f;
    PutBE16(p + 2, nextSeq);
    PutBE32(p + 4, rtpTime0 + static_cast<uint32_t>(samplesSent * kSamplesPerFrame));
    PutBE32(p + 8, made.ssrc);
    if (!data.empty()) std::memcpy(p + kRTPHeaderBytes, data.data(), data.size());
    gst_buffer_unmap(buf, &map);
    GST_BUFFER_PTS(buf) = ptsBase + samplesSent * kSampleDuration;
    GST_BUFFER_DTS(buf) = GST_BUFFER_PTS(buf);
    GST_BUFFER_DURATION(buf) = kSampleDuration;
    ++samplesSent;
    ++nextSeq;
    GstFlowReturn flow = gst_pad_chain(directPad, buf);
    if (flow != GST_FLOW_OK) return Fail(std::string("writing sample: ") + gst_flow_get_name(flow));
    return {};
  }
  if (!GST_CLOCK_TIME_IS_VALID(ptsBase)) {
    ptsBase = 0;
    if (GstClock* clock = gst_element_get_clock(pipeline)) {
      GstClockTime now = gst_clock_get_time(clock);
      GstClockTime base = gst_element_get_base_time(pipeline);
      if (now > base) ptsBase = now - base;
      gst_object_unref(clock);
    }
  }
  GstBuffer* buf = data.empty() ? gst_buffer_new() : gst_buffer_new_memdup(data.data(), data.size());
  GST_BUFFER_PTS(buf) = ptsBase + samplesSent * kSampleDuration;
  GST_BUFFER_DTS(buf) = GST_BUFFER_PTS(buf);
  GST_BUFFER_DURATION(buf) = kSampleDuration;
  ++samplesSent;
  GstFlowReturn flow = gst_pad_push(sourcePad, buf);
  if (flow != GST_FLOW_OK) return Fail(std::string("writing sample: ") + gst_flow_get_name(flow));
  goDirectLocked();
  return {};
}

// ---------------------------------------------------------------------------
// Impl: receiving

void PeerConnection::Impl::onWebrtcPadAdded(GstElement*, GstPad* pad, gpointer user) {
  auto* self = static_cast<Impl*>(user);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || self->closed) return;
  HandlerScope scope;
  // The media itself is taken off before the RTP session (onReceivedRTP)
  // and stops right after it (dropAfterSession), so this pad normally never
  // appears; should it, it is linked so that the stack keeps flowing.
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (!sink) return;
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add(GST_BIN(self->pipeline), sink);
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkpad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkpad);
  gst_object_unref(sinkpad);
}

void PeerConnection::Impl::onRtpbinPadAdded(GstElement* rtpbin, GstPad* pad, gpointer user) {
  auto* self = static_cast<Impl*>(user);
  HandlerScope scope;
  gchar* name = gst_pad_get_name(pad);
  std::string n = name ? name : "";
  g_free(name);
  auto sessionOf = [&](std::string_view prefix) {
    return static_cast<guint>(std::strtoul(n.c_str() + prefix.size(), nullptr, 10));
  };
  auto tuneSession = [&](guint id) {
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", id, &session);
    if (!session) return;
    if (HasProperty(session, "rtcp-min-interval")) g_object_set(session, "rtcp-min-interval", kRTCPMinInterval, nullptr);
    g_object_unref(session);
  };
  if (n.starts_with("recv_rtp_sink_")) {
    tuneSession(sessionOf("recv_rtp_sink_"));
    dropAfterSession(rtpbin, sessionOf("recv_rtp_sink_"));
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      onReceivedRTP, self, nullptr);
  } else if (n.starts_with("recv_rtcp_sink_")) {
    gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      onReceivedRTCP, self, nullptr);
  } else if (n.starts_with("send_rtp_sink_")) {
    tuneSession(sessionOf("send_rtp_sink_"));
    self->sendSession.store(static_cast<int>(sessionOf("send_rtp_sink_")));
  }
}

void PeerConnection::Impl::dropAfterSession(GstElement* rtpbin, guint id) {
  // Every payload was handed on ahead of the RTP session (onReceivedRTP),
  // and the session has counted it for its reports. What follows in the
  // stack (retransmission and redundancy decoders, packet storage, SSRC
  // demultiplexer, jitter buffer, the stack's output pad) would reorder,
  // hold and copy packets for nobody, so they stop here.
  GstElement* session = nullptr;
  g_signal_emit_by_name(rtpbin, "get-session", id, &session);
  if (!session) return;
  if (GstPad* src = gst_element_get_static_pad(session, "recv_rtp_src")) {
    gst_pad_add_probe(
        src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    gst_object_unref(src);
  }
  gst_object_unref(session);
}

GstPadProbeReturn PeerConnection::Impl::onReceivedRTP(GstPad*, GstPadProbeInfo* info, gpointer user) {
  auto* self = static_cast<Impl*>(user);
  int64_t now = NowNanos();
  self->lastPacketNanos.store(now, std::memory_order_relaxed);
  if (self->closed.load(std::memory_order_relaxed)) return GST_PAD_PROBE_OK;
  HandlerScope scope;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    self->handleRTPBuffer(GST_PAD_PROBE_INFO_BUFFER(info), now);
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    guint n = gst_buffer_list_length(list);
    for (guint i = 0; i < n; ++i) self->handleRTPBuffer(gst_buffer_list_get(list, i), now);
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn PeerConnection::Impl::onReceivedRTCP(GstPad*, GstPadProbeInfo* info, gpointer user) {
  auto* self = static_cast<Impl*>(user);
  self->lastPacketNanos.store(NowNanos(), std::memory_order_relaxed);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) self->handleRTCPBuffer(GST_PAD_PROBE_INFO_BUFFER(info));
  return GST_PAD_PROBE_OK;
}

// The far end's receiver reports on our stream: the fraction lost of each
// report block (8-bit fixed point), smoothed over reports.
void PeerConnection::Impl::handleRTCPBuffer(GstBuffer* buffer) {
  GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
  if (!buffer || !gst_rtcp_buffer_validate_reduced(buffer) || !gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp)) return;
  GstRTCPPacket packet;
  for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
       more = gst_rtcp_packet_move_to_next(&packet)) {
    const GstRTCPType type = gst_rtcp_packet_get_type(&packet);
    if (type != GST_RTCP_TYPE_RR && type != GST_RTCP_TYPE_SR) continue;
    const guint blocks = gst_rtcp_packet_get_rb_count(&packet);
    for (guint i = 0; i < blocks; ++i) {
      guint32 ssrc = 0, exthighestseq = 0, jitter = 0, lsr = 0, dlsr = 0;
      guint8 fractionLost = 0;
      gint32 packetsLost = 0;
      gst_rtcp_packet_get_rb(&packet, i, &ssrc, &fractionLost, &packetsLost, &exthighestseq, &jitter, &lsr, &dlsr);
      const double now = fractionLost / 256.0;
      const double before = remoteLoss.load(std::memory_order_relaxed);
      remoteLoss.store(before + 0.3 * (now - before), std::memory_order_relaxed);
    }
  }
  gst_rtcp_buffer_unmap(&rtcp);
}

void PeerConnection::Impl::handleRTPBuffer(GstBuffer* buffer, int64_t now) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!buffer || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
  int pt = gst_rtp_buffer_get_payload_type(&rtp);
  if (isOpus(pt)) {
    PacketInfo info;
    info.Sequence = gst_rtp_buffer_get_seq(&rtp);
    info.Timestamp = gst_rtp_buffer_get_timestamp(&rtp);
    info.PayloadType = static_cast<uint8_t>(pt);
    info.SSRC = gst_rtp_buffer_get_ssrc(&rtp);
    info.ArrivalNanos = now;
    auto* payload = static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
    guint len = gst_rtp_buffer_get_payload_len(&rtp);
    if (len > 0) {
      if (onPacketInfo) onPacketInfo(info);
      if (onAudio) onAudio(std::span<const uint8_t>(payload, len));
    }
  }
  gst_rtp_buffer_unmap(&rtp);
}

// ---------------------------------------------------------------------------
// Impl: data channels

void PeerConnection::Impl::onDataChannelSignal(GstElement*, GObject* channel, gpointer user) {
  auto* self = static_cast<Impl*>(user);
  if (self->closed || !channel) return;
  HandlerScope scope;
  auto me = self->weak_from_this().lock();
  if (!me) return;
  auto impl = std::make_unique<DataChannel::Impl>();
  impl->channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
  gchar* label = nullptr;
  gboolean ordered = TRUE;
  g_object_get(channel, "label", &label, "ordered", &ordered, nullptr);
  impl->label = label ? label : "";
  g_free(label);
  impl->ordered = ordered;
  impl->peer = me;
  auto dc = std::make_shared<DataChannel>(std::move(impl));
  Runtime::Get().Events().Post([me, dc] {
    if (me->closed) return;
    DataChannelHandler h;
    {
      std::lock_guard lock(me->hookMu);
      h = me->dataChannelHandler;
    }
    if (h) {
      HandlerScope handlerScope;
      h(dc);
    }
  });
}

Result<std::shared_ptr<DataChannel>> PeerConnection::Impl::createDataChannel(const std::string& label) {
  if (closed) return Fail("connection closed");
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(webrtc, "create-data-channel", label.c_str(), nullptr, &channel);
  if (!channel) return Fail("the WebRTC stack refused the data channel");
  auto impl = std::make_unique<DataChannel::Impl>();
  impl->channel = channel;
  impl->label = label;
  impl->ordered = true;
  impl->peer = weak_from_this();
  return std::make_shared<DataChannel>(std::move(impl));
}

// ---------------------------------------------------------------------------
// Impl: state

void PeerConnection::Impl::onConnectionState(GObject* object, GParamSpec*, gpointer user) {
  auto* self = static_cast<Impl*>(user);
  if (self->closed) return;
  GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(object, "connection-state", &s, nullptr);
  State state = FromStack(s);
  // Connected means DTLS finished, so the decoder behind each receive queue
  // has taken packets: from now on they go to it directly.
  if (s == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && !self->receiveQueuesBypassed.exchange(true)) {
    (void)BypassReceiveQueues(self->webrtc);
  }
  if (auto me = self->weak_from_this().lock()) {
    Runtime::Get().Events().Post([me, state] {
      if (state == State::Connected && me->stackState != State::Connected) me->connectedAt = NowNanos();
      me->stackState = state;
      me->transportUp.store(CarriesMedia(state, me->connectedAt > 0), std::memory_order_relaxed);
      me->evaluateState();
    });
  }
}

void PeerConnection::Impl::WatchdogTick() {
  evaluateState();
  maybeQueryRoute();
}

namespace {

// Looks again this often once the route is known (the pair can change, for
// example from relayed to direct when a direct check succeeds late).
constexpr int64_t kRouteRecheckNanos = 2'000'000'000;

// The route of the selected candidate pair in a get-stats reply. Candidates
// are looked up by id in the local and remote candidate entries alike (in
// some versions of the stack the two kinds are labelled the wrong way round).
Route RouteFromStats(const GstStructure* stats) {
  struct Found {
    std::map<std::string, std::string> typeByID;
    std::vector<std::pair<std::string, std::string>> pairs;
  } found;
  gst_structure_foreach(
      stats,
      [](GQuark, const GValue* value, gpointer data) -> gboolean {
        auto* out = static_cast<Found*>(data);
        if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
        const GstStructure* s = gst_value_get_structure(value);
        GstWebRTCStatsType type;
        if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return TRUE;
        if (type == GST_WEBRTC_STATS_LOCAL_CANDIDATE || type == GST_WEBRTC_STATS_REMOTE_CANDIDATE) {
          const gchar* id = gst_structure_get_string(s, "id");
          const gchar* kind = gst_structure_get_string(s, "candidate-type");
          if (id && kind) out->typeByID[id] = kind;
        } else if (type == GST_WEBRTC_STATS_CANDIDATE_PAIR) {
          const gchar* local = gst_structure_get_string(s, "local-candidate-id");
          const gchar* remote = gst_structure_get_string(s, "remote-candidate-id");
          if (local && remote) out->pairs.emplace_back(local, remote);
        }
        return TRUE;
      },
      &found);
  for (const auto& [local, remote] : found.pairs) {
    auto l = found.typeByID.find(local);
    auto r = found.typeByID.find(remote);
    if (l == found.typeByID.end() || r == found.typeByID.end()) continue;
    Route route = RouteFromCandidateTypes(l->second, r->second);
    if (route != Route::Unknown) return route;
  }
  return Route::Unknown;
}

}  // namespace

void PeerConnection::Impl::maybeQueryRoute() {
  if (closed || routeQueryPending || reported.load() != State::Connected) return;
  const int64_t now = NowNanos();
  if (route.load() != Route::Unknown && now - lastRouteQueryNanos < kRouteRecheckNanos) return;
  routeQueryPending = true;
  lastRouteQueryNanos = now;
  auto* hold = new std::weak_ptr<Impl>(weak_from_this());
  GstPromise* promise = gst_promise_new_with_change_func(
      onRouteStats, hold, [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
  g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
}

void PeerConnection::Impl::onRouteStats(GstPromise* promise, gpointer user) {
  auto me = static_cast<std::weak_ptr<Impl>*>(user)->lock();
  if (!me) return;
  Route r = Route::Unknown;
  if (gst_promise_wait(promise) == GST_PROMISE_RESULT_REPLIED) {
    if (const GstStructure* reply = gst_promise_get_reply(promise)) r = RouteFromStats(reply);
  }
  Runtime::Get().Events().Post([me, r] {
    me->routeQueryPending = false;
    me->noteRoute(r);
  });
}

void PeerConnection::Impl::noteRoute(Route r) {
  if (closed || closedReported || r == Route::Unknown || r == route.load()) return;
  route.store(r);
  RouteHandler h;
  {
    std::lock_guard lock(hookMu);
    h = routeHandler;
  }
  if (h) {
    HandlerScope scope;
    h(r);
  }
}

void PeerConnection::Impl::evaluateState() {
  if (closed || closedReported) return;
  const int64_t lastPacket = lastPacketNanos.load(std::memory_order_relaxed);
  const int64_t errorAt = pipelineErrorNanos.load();
  StateFacts facts;
  facts.stack = stackState;
  facts.wasUp = connectedAt > 0;
  facts.silentMillis = facts.wasUp ? (NowNanos() - std::max(lastPacket, connectedAt)) / 1'000'000 : 0;
  facts.errorSinceLastPacket = errorAt > 0 && lastPacket < errorAt;
  const State next = JudgeState(facts);
  if (next == reported.load()) return;
  reported.store(next);
  StateHandler h;
  {
    std::lock_guard lock(hookMu);
    h = stateHandler;
  }
  if (h) {
    HandlerScope scope;
    h(next);
  }
}

// ---------------------------------------------------------------------------
// Impl: closing

Status PeerConnection::Impl::close() {
  if (closed.exchange(true)) return {};
  {
    std::lock_guard lock(sendMu);
    sending = false;
  }
  Runtime::Get().Unwatch(this);
  auto self = shared_from_this();
  Runtime::Get().Closer().Post([self] {
    self->teardown();
    Runtime::Get().Events().Post([self] { self->reportClosed(); });
  });
  return {};
}

void PeerConnection::Impl::teardown() {
  if (tornDown || !pipeline) return;
  tornDown = true;
  gst_element_set_state(pipeline, GST_STATE_NULL);
  cutStackSignals();
}

// The stack's signals carry a raw pointer to this object, and the stack can
// outlive it: references the stack keeps to itself hold the pipeline after
// our unref, and its ICE thread goes on running (seen still alive when a
// member exits). Cut once the pipeline is stopped, before the last reference
// to this object can go.
void PeerConnection::Impl::cutStackSignals() {
  if (webrtc) g_signal_handlers_disconnect_matched(webrtc, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
  if (rtpbin) g_signal_handlers_disconnect_matched(rtpbin, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
}

void PeerConnection::Impl::reportClosed() {
  if (closedReported) return;
  closedReported = true;
  reported.store(State::Closed);
  StateHandler h;
  {
    std::lock_guard lock(hookMu);
    h = std::move(stateHandler);
    stateHandler = nullptr;
    dataChannelHandler = nullptr;
    routeHandler = nullptr;
    handlersReleased = true;
  }
  // Nothing reads these any more (the pipeline is stopped); dropping them
  // releases whatever their owners captured.
  onSignal = nullptr;
  onAudio = nullptr;
  onPacketInfo = nullptr;
  if (h) {
    HandlerScope scope;
    h(State::Closed);
  }
}

double PeerConnection::Impl::roundTripMillis() {
  if (closed) return -1;
  Promise promise;
  g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise.get());
  auto reply = promise.Wait(closed, kStatsTimeout);
  if (!reply || !*reply) return -1;
  double pairRTT = -1, rtcpRTT = -1;
  std::pair<double*, double*> found(&pairRTT, &rtcpRTT);
  gst_structure_foreach(
      *reply,
      [](GQuark, const GValue* value, gpointer data) -> gboolean {
        auto* out = static_cast<std::pair<double*, double*>*>(data);
        if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
        const GstStructure* s = gst_value_get_structure(value);
        GstWebRTCStatsType type;
        if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return TRUE;
        double rtt = 0;
        if (type == GST_WEBRTC_STATS_CANDIDATE_PAIR && *out->first <= 0) {
          const gchar* state = gst_structure_get_string(s, "state");
          bool succeeded = !state || std::strcmp(state, "succeeded") == 0;
          if (succeeded && gst_structure_get_double(s, "current-round-trip-time", &rtt) && rtt > 0) {
            *out->first = rtt;
          }
        } else if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP && *out->second <= 0) {
          if (gst_structure_get_double(s, "round-trip-time", &rtt) && rtt > 0) *out->second = rtt;
        }
        return TRUE;
      },
      &found);
  if (pairRTT > 0) return pairRTT * 1000.0;
  if (rtcpRTT > 0) return rtcpRTT * 1000.0;
  return -1;
}

// ---------------------------------------------------------------------------
// PeerConnection

PeerConnection::PeerConnection(std::string peerID, std::shared_ptr<Impl> impl)
    : impl_(std::move(impl)),
      PeerID(std::move(peerID)),
      OnAudio(impl_->onAudio),
      OnPacketInfo(impl_->onPacketInfo) {}

PeerConnection::~PeerConnection() { impl_->close(); }

Result<std::string> PeerConnection::CreateOffer() {
  std::lock_guard lock(impl_->mu);
  return impl_->createOffer();
}

Result<std::string> PeerConnection::HandleOffer(const std::string& offer) {
  std::lock_guard lock(impl_->mu);
  return impl_->handleOffer(offer);
}

Status PeerConnection::HandleAnswer(const std::string& answer) {
  std::lock_guard lock(impl_->mu);
  return impl_->handleAnswer(answer);
}

Status PeerConnection::AddICECandidate(const std::string& candidate) { return impl_->addICECandidate(candidate); }

Status PeerConnection::WriteAudio(std::span<const uint8_t> data) { return impl_->writeAudio(data); }

void PeerConnection::OnConnectionStateChange(StateHandler handler) {
  std::lock_guard lock(impl_->hookMu);
  if (!impl_->handlersReleased) impl_->stateHandler = std::move(handler);
}

void PeerConnection::OnDataChannel(DataChannelHandler handler) {
  std::lock_guard lock(impl_->hookMu);
  if (!impl_->handlersReleased) impl_->dataChannelHandler = std::move(handler);
}

Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(const std::string& label) {
  return impl_->createDataChannel(label);
}

Status PeerConnection::Close() { return impl_->close(); }

void PeerConnection::OnRouteChange(RouteHandler handler) {
  std::lock_guard lock(impl_->hookMu);
  if (!impl_->handlersReleased) impl_->routeHandler = std::move(handler);
}

Route PeerConnection::CurrentRoute() const { return impl_->route.load(); }

bool PeerConnection::RelayCandidateGathered() const { return impl_->relayGathered.load(); }

State PeerConnection::ConnectionState() const {
  return impl_->closed.load() ? State::Closed : impl_->reported.load();
}

void PeerConnection::HaltForTesting() {
  if (impl_->pipeline) gst_element_set_state(impl_->pipeline, GST_STATE_NULL);
}

bool PeerConnection::StackCallsBackForTesting() const {
  for (GstElement* e : {impl_->webrtc, impl_->rtpbin}) {
    if (e && g_signal_handler_find(e, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, impl_.get()) != 0) return true;
  }
  return false;
}

double PeerConnection::RoundTripMillis() const { return impl_->roundTripMillis(); }

double PeerConnection::RemoteLossFraction() const { return impl_->remoteLoss.load(std::memory_order_relaxed); }

Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const std::string& peerID,
                                                          PeerConnection::SignalHandler onSignal) {
  return NewPeerConnection(peerID, std::move(onSignal), ICESettingsFromEnvironment());
}

Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const std::string& peerID,
                                                          PeerConnection::SignalHandler onSignal,
                                                          const ICESettings& ice) {
  auto impl = std::make_shared<PeerConnection::Impl>(peerID);
  impl->onSignal = std::move(onSignal);
  if (auto st = impl->build(ice); !st) {
    impl->closed = true;
    return std::unexpected(st.error());
  }
  Runtime::Get().Watch(impl);
  return std::make_shared<PeerConnection>(peerID, std::move(impl));
}

void WaitForClosedConnections() {
  Runtime& rt = Runtime::Get();
  if (HandlerScope::Active() || rt.Events().OnWorkerThread() || rt.Closer().OnWorkerThread()) return;
  rt.Closer().Drain();
  rt.Events().Drain();
}

}  // namespace talvox::webrtc
