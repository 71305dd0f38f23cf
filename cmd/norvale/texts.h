#pragma once
// The program's own fixed texts: the sub-commands' descriptions and flag
// help on the usage pages, the lines serve logs while it starts and shuts
// down, what version and devices print, and the errors the actions fail with
// (shown as "error: ..." lines). Users, operators, their scripts and log
// readers, and the tests match on them, so each is kept byte for byte,
// misspellings included ("heartbea message"): do not correct them. New texts
// go beside these, never in their place. The program, sub-command, flag and
// environment variable names are inputs, not texts, and stay in main.cc and
// environment.cc. Failures and warnings among the log lines are LogTexts:
// the journal files them under their priority (base/log_text.h).
#include <string_view>

#include "base/log_text.h"

namespace norvale::text {

// Descriptions of the sub-commands and help of their flags (usage pages).
inline constexpr std::string_view kVersionDescription = "Outputs build version";
inline constexpr std::string_view kStructuredHelp = "output build version as structured data";
inline constexpr std::string_view kServeDescription = "Starts the server (main functionality)";
inline constexpr std::string_view kControlPortHelp = "Control port (HTTP)";
inline constexpr std::string_view kDataPortHelp = "Data port (Quorvel ZMQ PUSH)";
inline constexpr std::string_view kMetaPortHelp = "Meta port (Quorvel ZMQ PUB)";
inline constexpr std::string_view kHeartbeatHelp =
    "Makes the streamer send heartbeat pulses. Can be good to keep networks alive";
inline constexpr std::string_view kHeartbeatIntervalHelp = "How often to send heartbea message in seconds";
inline constexpr std::string_view kDevicesDescription = "List devices";

// Log lines of serve, in the order they come.
inline constexpr std::string_view kStarting =
    "starting service with build meta; version: {}, build time: {}, git hash: {}";
inline constexpr std::string_view kFileLimitRaised = "open file limit raised from {} to {}";
inline constexpr base::LogText kFileLimitNotRaised =
    base::LogText::Warning("could not raise the open file limit from {}: {}");
inline constexpr std::string_view kServing = "serving control port {} and data port {} and meta port {}";
inline constexpr std::string_view kSignalled = "received SIG{}, shutting down";
inline constexpr base::LogText kSignalledAgain =
    base::LogText::Warning("received SIG{} again, exiting at once");
inline constexpr std::string_view kFinishingRequests = "shutting down: finishing the requests being served";
inline constexpr base::LogText kShutdownTooLong =
    base::LogText::Failure("shutting down: not done {} s after the signal (a request or the detector does not return); exiting now");
inline constexpr std::string_view kStoppingDetector = "shutting down: stopping the detector";
inline constexpr std::string_view kClosingStream = "shutting down: closing the stream";
inline constexpr std::string_view kShutDown = "shut down";

// The saved configuration (NORVALE_STATE_DIR): at start, and after each
// configuration applied. The reasons a saved one is not used follow them.
inline constexpr std::string_view kStateRestored = "configuration restored from {}";
inline constexpr std::string_view kStateNone = "no saved configuration in {}: starting with the defaults";
inline constexpr base::LogText kStateSetAside =
    base::LogText::Warning("saved configuration {} not used ({}); set aside as {}, starting with the defaults");
inline constexpr base::LogText kStateNotSetAside = base::LogText::Warning(
    "saved configuration {} not used ({}), and not set aside ({}); starting with the defaults");
inline constexpr std::string_view kStateSaved = "configuration saved to {}";
inline constexpr base::LogText kStateNotSaved =
    base::LogText::Warning("could not save the configuration to {}: {}");
inline constexpr std::string_view kStateRefused = "the camera refused it";  // wraps the cause
inline constexpr std::string_view kStateFileCall = "{} {}: {}";  // call, path, cause
inline constexpr std::string_view kStateFileTooLarge = "longer than {} bytes";
inline constexpr std::string_view kStateFileNotParsed = "not a configuration";  // wraps the cause

// The line main logs for a broken build (its build time not a number): the error alone.
inline constexpr base::LogText kBrokenBuild = base::LogText::Failure("{}");
// Errors serve fails or stops the process with.
inline constexpr std::string_view kCameraNotOpened = "unable to open Dhyana camera";  // wraps the cause
inline constexpr std::string_view kServerFailed = "unable to run HTTP server on port {}: {}";
inline constexpr std::string_view kNoSignalWatch = "could not watch for shutdown signals: {}";
inline constexpr std::string_view kSignalWaitFailed = "could not wait for shutdown signals: {}";
inline constexpr std::string_view kInvalidEnvironment = "invalid value {:?} for {}: want 0 or 1";
inline constexpr std::string_view kInvalidCameraIndex =
    "invalid value {:?} for {}: want a camera index (0 for the first camera)";

// What version prints: five lines of label and value, and its error.
inline constexpr std::string_view kVersionLine = "{:<12} {}\n";
inline constexpr std::string_view kVersionLabel = "Version:";
inline constexpr std::string_view kBuildTimeLabel = "Build time:";
inline constexpr std::string_view kGitUrlLabel = "Git URL:";
inline constexpr std::string_view kGitHashLabel = "Git hash:";
inline constexpr std::string_view kCameraLabel = "Camera:";
inline constexpr std::string_view kBadBuildTime = "could not convert '{}' to number: {}";

// What devices prints.
inline constexpr std::string_view kRoi = "ROI: {}\n";
inline constexpr std::string_view kTrigger = "Trigger mode: {}, Frames per Trigger: {}\n";
inline constexpr std::string_view kDevice = "{}: {}\n";  // camera count, model

}  // namespace norvale::text
