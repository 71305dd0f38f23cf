#pragma once
// The monitor's fixed texts: the HELP texts of its metrics, which scrapers
// and dashboards show, and the errors of the PNG encoder and of reading the
// process's figures. Operators, their tools and the tests match on them, so
// each is kept byte for byte: do not correct them. New texts go beside these,
// never in their place. Metric names, label names, sample types and the
// /proc paths are protocol values, not texts, and stay where they are used.
// Each view is a whole literal, so data() may be passed as a C string.
#include <string_view>

namespace monitor::text {

// HELP texts of the metrics, by metric.
inline constexpr std::string_view kHelpState = "Detector state: 1 for the current one, 0 for the others.";
inline constexpr std::string_view kHelpAcquisitions = "Acquisitions started.";
inline constexpr std::string_view kHelpFramesSent = "Frame messages sent to the receiver.";
inline constexpr std::string_view kHelpPayloadBytesSent =
    "Payload bytes of the frame messages sent, as sent (compressed or raw).";
inline constexpr std::string_view kHelpCameraFramesLost =
    "Frames the camera made that never reached the service (gaps in the camera's frame index).";
inline constexpr std::string_view kHelpReceiversConnected = "Receivers connected to the data port.";
inline constexpr std::string_view kHelpSendBlocked =
    "Time frames waited for the receiver to take them (back-pressure).";
inline constexpr std::string_view kHelpCameraTemperature =
    "Camera sensor temperature, read at most every few seconds.";
inline constexpr std::string_view kHelpCpuSeconds = "Total user and system CPU time spent in seconds.";
inline constexpr std::string_view kHelpResidentMemory = "Resident memory size in bytes.";
inline constexpr std::string_view kHelpStartTime = "Start time of the process since unix epoch in seconds.";
inline constexpr std::string_view kHelpBuildInfo = "The running build: always 1, its version and git hash as labels.";
inline constexpr std::string_view kHelpCameraInfo =
    "The camera this service drives: always 1, its index among the cameras found and its model as labels.";

inline constexpr std::string_view kHelpAcquisitionsEnded =
    "Acquisitions ended, by outcome: completed (every frame asked for sent), stopped, failed (ended in ERROR).";
inline constexpr std::string_view kHelpLastEndTime =
    "End time of the last acquisition that ended, since unix epoch in seconds.";
inline constexpr std::string_view kHelpLastOutcome =
    "Outcome of the last acquisition that ended: 1 for its outcome, 0 for the others.";
inline constexpr std::string_view kHelpImageBytesSent =
    "Image bytes of the frame messages sent, before compression.";
inline constexpr std::string_view kHelpSetPoint =
    "Camera sensor temperature set point, as last applied by a configuration.";
inline constexpr std::string_view kHelpOpenFds = "Number of open file descriptors.";
inline constexpr std::string_view kHelpMaxFds = "Maximum number of open file descriptors.";

// Errors of the PNG encoder (the preview route's 500 carries them).
inline constexpr std::string_view kEmptyImage = "cannot encode an empty {}x{} image as PNG";
inline constexpr std::string_view kPngFailed = "could not encode PNG: {}";  // wraps one of these:
inline constexpr std::string_view kPngOutOfMemory = "out of memory";
inline constexpr std::string_view kPngUnknown = "unknown";  // libpng gave no message
inline constexpr std::string_view kNoPngWriter = "could not create the PNG writer";
inline constexpr std::string_view kNoPngHeader = "could not create the PNG header";

// Errors of reading the process's figures (the metrics leave them out then).
inline constexpr std::string_view kNotRead = "could not read {}";
inline constexpr std::string_view kUnexpectedStat = "unexpected /proc/self/stat";
inline constexpr std::string_view kUnexpectedFigures = "unexpected figures in /proc: {}";

}  // namespace monitor::text
