#pragma once
// The streamer's fixed texts: its log lines, its error texts, the messages
// it stops the service with, its endpoints and the heartbeat's header.
// Operators, their log readers, receivers and the tests match on them, so
// each is kept byte for byte, misspellings included ("disconneced",
// "catched", "didnt", "adress"): do not correct them. New texts go beside
// these, never in their place. Failures and warnings among the log lines
// are LogTexts: the journal files them under their priority
// (base/log_text.h).
#include <string_view>

#include "base/log_text.h"

namespace streamer::text {

// Endpoints and the heartbeat's header (the stream's own bytes). Each view
// is a whole literal, so data() may be passed as a C string.
inline constexpr std::string_view kEndpoint = "tcp://*:{}";
inline constexpr std::string_view kMonitorEndpoint = "inproc://monitor-push";
inline constexpr std::string_view kHeartbeatHeader = R"({{"time":{},"type":"heartbeat","version":1}})";

// Log lines.
inline constexpr std::string_view kDataBound = "streamer data socket bound to {}";
inline constexpr std::string_view kMetaBound = "streamer meta socket bound to {}";
inline constexpr std::string_view kMonitorConnected = "streamer monitor connected to {}";
inline constexpr std::string_view kReceiverConnected = "receiver connected";
inline constexpr std::string_view kReceiverDisconnected = "receiver disconneced";
inline constexpr std::string_view kEintrRetry = "EINTR catched. Trying again, once";
inline constexpr base::LogText kNotDelivered =
    base::LogText::Failure("message not delivered ({} header and {} payload bytes): {}");

// Error texts of Bind (each wraps its cause) and of Send.
inline constexpr std::string_view kNoContext = "could not create new main context";
inline constexpr std::string_view kNoDataSocket = "could not create new data socket";
inline constexpr std::string_view kDataBindFailed = "could not bind to data socket for publishing";
inline constexpr std::string_view kNoMetaSocket = "could not create new meta socket";
inline constexpr std::string_view kMetaBindFailed = "could not connect to meta socket for publishing";
inline constexpr std::string_view kNoMonitorCallback = "could not setup monitor callback adress";
inline constexpr std::string_view kNoMonitorSocket = "could not create monitor socket";
inline constexpr std::string_view kInvalidPort = "invalid port {}";
inline constexpr std::string_view kCannotDeliver = "zmq socket cannot deliver message";
inline constexpr std::string_view kReceiverCount = "{} receiver connected, must be 1 and only 1";
inline constexpr std::string_view kNotReady = "receiver count is not 1";
inline constexpr std::string_view kShortSend = "zmq socket didnt send all bytes, expected {}, got {}";
inline constexpr std::string_view kSendCancelled = "send cancelled while waiting for the receiver";
inline constexpr std::string_view kGraceOver = "{}: the receiver took nothing within {} ms of the stop";

// Error texts of an acquisition's frame output (each wraps its cause).
inline constexpr std::string_view kFrameNotSent = "sender could not send frame message";
inline constexpr std::string_view kCloseNotSent = "sender could not send close message";
inline constexpr std::string_view kHeaderNotBuilt = "could not build Quorvel message";
inline constexpr std::string_view kReceiverWentAway =
    "the receiver went away during the acquisition: frames queued for it may be lost";

// What the service stops with (base::Fatal).
inline constexpr std::string_view kNoEventfd = "streamer could not create its eventfd: {}";
inline constexpr std::string_view kMonitorConnectFailed =
    "streamer could not connect monitor socket to target: {}";
inline constexpr std::string_view kMonitorReceiveFailed = "monitoring socket failed to receive event: {}";
inline constexpr std::string_view kHeartbeatFailed = "error: could not send heartbeat: {}";

}  // namespace streamer::text
