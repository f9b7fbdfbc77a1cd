#pragma once

// The machinery behind PeerConnection and DataChannel: one GStreamer pipeline
// per connection,
//
//   our source pad (Opus samples, explicit timestamps) -> rtpopuspay pt=111 -> webrtcbin sink_0
//
// The source pad belongs to no element and has no thread: WriteAudio pushes
// each sample through the payloader, the RTP session, SRTP and the ICE
// socket on the caller's thread (no hand-off per packet). It pushes only
// once the DTLS-SRTP key is set: before that the stack holds RTP back by
// blocking the pushing thread. Only the first packet takes the whole way;
// it sets up the stream (caps, SSRC, sequence) in every element. From then
// on WriteAudio writes each RTP packet itself, continuing the payloader's
// SSRC, sequence numbers and time stamps, and hands it straight to the RTP
// session (see goDirectLocked), skipping the payloader and the stack's
// per-stream elements that do nothing for us (clock sync, FEC and RED
// encoders, RTP funnel, retransmission sender: none is negotiated). The send branch is linked to webrtcbin only
// once negotiation has completed (linking earlier would narrow the offered
// codecs to Opus alone); until then WriteAudio drops samples. Received
// packets are taken off with a buffer probe on the internal rtpbin's
// recv_rtp_sink pad, ahead of the jitter buffer, so every payload reaches
// OnAudio in arrival order without being held; nothing after the RTP session
// is used, so packets are dropped at the session's output.

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/webrtc/gst_runtime.h"
#include "engine/webrtc/peer_connection.h"
#include "engine/webrtc/signal_text.h"

namespace talvox::webrtc {

struct PeerConnection::Impl : Watched, std::enable_shared_from_this<PeerConnection::Impl> {
  explicit Impl(std::string peerID);
  ~Impl() override;

  // Builds and starts the pipeline; errors carry the failed step's prefix.
  Status build(const ICESettings& ice);

  // Description operations (called with mu held).
  Result<std::string> createOffer();
  Result<std::string> handleOffer(const std::string& offer);
  Status handleAnswer(const std::string& answer);

  Status addICECandidate(const std::string& candidate);
  Status writeAudio(std::span<const uint8_t> data);
  Status close();
  double roundTripMillis();
  Result<std::shared_ptr<DataChannel>> createDataChannel(const std::string& label);

  // State reporting; everything below runs on the events worker.
  void WatchdogTick() override;
  void evaluateState();
  void reportClosed();
  // Route: asks the stack for its statistics without waiting (the answer
  // arrives on the stack's thread), then reports a changed route here.
  void maybeQueryRoute();
  void noteRoute(Route r);
  static void onRouteStats(GstPromise* promise, gpointer user);

  // GStreamer callbacks.
  void cutStackSignals();  // no stack signal reaches this object afterwards
  static void onIceCandidate(GstElement* webrtc, guint mline, gchar* candidate, gpointer user);
  static void onConnectionState(GObject* webrtc, GParamSpec* pspec, gpointer user);
  static void onDataChannelSignal(GstElement* webrtc, GObject* channel, gpointer user);
  static void onWebrtcPadAdded(GstElement* webrtc, GstPad* pad, gpointer user);
  static void onRtpbinPadAdded(GstElement* rtpbin, GstPad* pad, gpointer user);
  // Drops received RTP once the RTP session has counted it.
  static void dropAfterSession(GstElement* rtpbin, guint session);
  static GstPadProbeReturn onReceivedRTP(GstPad* pad, GstPadProbeInfo* info, gpointer user);
  static GstPadProbeReturn onReceivedRTCP(GstPad* pad, GstPadProbeInfo* info, gpointer user);
  static void onDeepElementAdded(GstBin* bin, GstBin* sub, GstElement* element, gpointer user);
  static void onKeySet(GstElement* encoder, gpointer user);

  void handleRTPBuffer(GstBuffer* buffer, int64_t now);
  void handleRTCPBuffer(GstBuffer* buffer);
  // Applies a description as local or remote; the stack's error text on refusal.
  Status applyDescription(const SessionDescription& d, bool local);
  Result<std::string> makeDescription(bool offer);
  void startSending();
  // Sends the starter packet once the branch is linked and the key is set.
  void maybeSendStarter();  // sendMu held
  // The local description as the stack holds it once the candidates
  // gathered so far are in it; `sdp` when that cannot be had.
  std::string withGatheredCandidates(const std::string& sdp);
  Status pushSampleLocked(std::span<const uint8_t> data);  // sendMu held
  // After a sample took the whole way: from now on packets go straight to
  // the RTP session, if the payloader's packet was one we can continue.
  void goDirectLocked();  // sendMu held
  static GstPadProbeReturn onPayloaded(GstPad* pad, GstPadProbeInfo* info, gpointer user);
  // Remembers the remote description's media ids and Opus payload types.
  void setRemoteFacts(const std::string& sdp);
  void teardown();
  bool isOpus(int pt) const;

  const std::string peerID;

  // Hooks.
  SignalHandler onSignal;
  AudioHandler onAudio;
  PacketInfoHandler onPacketInfo;
  std::mutex hookMu;  // guards the two handlers and the flag below
  StateHandler stateHandler;
  DataChannelHandler dataChannelHandler;
  RouteHandler routeHandler;
  bool handlersReleased = false;  // "closed" was reported; no handler is kept

  // Pipeline; the element pointers stay valid for the Impl's whole life.
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstPad* sourcePad = nullptr;  // ours, linked to the payloader
  GstElement* payloader = nullptr;
  GstElement* rtpbin = nullptr;
  GstPad* sinkPad = nullptr;  // webrtcbin's request pad for our audio

  std::mutex mu;  // serialises the description operations
  std::atomic<bool> closed{false};
  bool tornDown = false;  // closer worker only

  // Sending.
  std::mutex sendMu;
  bool sending = false;
  bool starterSent = false;
  // The DTLS-SRTP encoder has its key: pushing no longer blocks.
  std::atomic<bool> keySet{false};
  // How often the encoder was given a key (shared with the send shortcut,
  // which may outlive this object).
  std::shared_ptr<std::atomic<int>> keySets = std::make_shared<std::atomic<int>>(0);
  // Received packets skip the stack's receive queues (set once, when first connected).
  std::atomic<bool> receiveQueuesBypassed{false};
  // Whether written samples go to the stack (CarriesMedia): not before the
  // transport first came up, nor while it is down.
  std::atomic<bool> transportUp{false};
  uint64_t samplesSent = 0;
  GstClockTime ptsBase = GST_CLOCK_TIME_NONE;
  // The RTP session of our audio (from rtpbin's send_rtp_sink_N; -1: none yet).
  std::atomic<int> sendSession{-1};
  // The last packet the payloader made (recorded by onPayloaded, on the
  // pushing thread, sendMu held): a bare 12-byte header carries only these.
  struct Made {
    bool seen = false;
    bool bare = false;  // no CSRC, no header extension, no padding
    uint8_t pt = 0;
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
  } made;
  gulong payloadedProbe = 0;
  // The RTP session's send_rtp_sink (a reference) once we packetise ourselves.
  GstPad* directPad = nullptr;
  uint32_t rtpTime0 = 0;  // RTP time stamp of sample 0 on the direct path
  uint16_t nextSeq = 0;

  // Media ids of the local and remote descriptions, m-line by m-line.
  std::mutex midMu;
  std::vector<std::string> localMids;
  std::vector<std::string> remoteMids;
  std::atomic<bool> remoteDescriptionSet{false};
  std::atomic<uint64_t> opusPTs[2] = {0, 0};  // bit set of payload types (0..127)

  // State (stackState, connectedAt and closedReported only on the events worker).
  std::atomic<State> reported{State::New};
  State stackState = State::New;
  int64_t connectedAt = 0;
  bool closedReported = false;
  std::atomic<int64_t> lastPacketNanos{0};
  // The far end's reported loss of our stream (RTCP report blocks' fraction
  // lost, smoothed); 0 before any report.
  std::atomic<double> remoteLoss{0};
  // When an element of the pipeline last posted an error (0: never). The
  // connection counts as failed until a packet arrives after it.
  std::atomic<int64_t> pipelineErrorNanos{0};

  // Route of the selected candidate pair (written on the events worker).
  std::atomic<Route> route{Route::Unknown};
  // A relayed candidate was gathered: a TURN server answered.
  std::atomic<bool> relayGathered{false};
  bool routeQueryPending = false;  // events worker only
  int64_t lastRouteQueryNanos = 0;  // events worker only
};

struct DataChannel::Impl {
  ~Impl();
  GstWebRTCDataChannel* channel = nullptr;  // owned reference
  std::string label;
  bool ordered = true;
  std::weak_ptr<PeerConnection::Impl> peer;
};

}  // namespace talvox::webrtc
