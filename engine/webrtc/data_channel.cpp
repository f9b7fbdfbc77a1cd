#include "engine/webrtc/peer_impl.h"

namespace talvox::webrtc {

DataChannel::Impl::~Impl() {
  if (channel) g_object_unref(channel);
}

DataChannel::DataChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DataChannel::~DataChannel() = default;

const std::string& DataChannel::Label() const { return impl_->label; }

bool DataChannel::Ordered() const { return impl_->ordered; }

std::string DataChannel::ReadyState() const {
  auto peer = impl_->peer.lock();
  if (!peer || peer->closed) return "closed";
  GstWebRTCDataChannelState s = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(impl_->channel, "ready-state", &s, nullptr);
  switch (s) {
    case GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING: return "connecting";
    case GST_WEBRTC_DATA_CHANNEL_STATE_OPEN: return "open";
    case GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING: return "closing";
    default: return "closed";
  }
}

Status DataChannel::SendText(const std::string& text) {
  auto peer = impl_->peer.lock();
  if (!peer || peer->closed) return Fail("data channel closed");
  if (ReadyState() != "open") return Fail("data channel not open");
  GError* err = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(impl_->channel, text.c_str(), &err)) {
    std::string msg = err && err->message ? err->message : "send failed";
    if (err) g_error_free(err);
    return Fail(msg);
  }
  return {};
}

void DataChannel::Close() {
  auto peer = impl_->peer.lock();
  if (!peer || peer->closed) return;
  gst_webrtc_data_channel_close(impl_->channel);
}

}  // namespace talvox::webrtc
