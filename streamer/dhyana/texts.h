#pragma once
// The detector controller's fixed texts: its log lines and the error texts
// that become HTTP answers. Operators, their log readers and the tests match
// on them, so each is kept byte for byte, misspellings and odd wording
// included ("recieved", "stopChan", "initialize" beside "initialised"): do
// not correct them. New texts go beside these, never in their place.
// Failures and warnings among the log lines are LogTexts: the journal files
// them under their priority (base/log_text.h).
#include <string_view>

#include "base/log_text.h"

namespace dhyana::text {

// Log lines of the control operations.
inline constexpr std::string_view kOpened = "handle opened to device: {}";
inline constexpr std::string_view kUsingCamera = "using camera at index {} ({} found): {}";
inline constexpr std::string_view kExecutingTriggers = "executing triggers";
inline constexpr base::LogText kAllocateFailed =
    base::LogText::Failure("unexpected error when allocating buffer: {}");
inline constexpr std::string_view kStarting = "starting acquisition of {} frames with trigger mode: {}";
inline constexpr base::LogText kStartFailed =
    base::LogText::Failure("unexpected error when starting to capture: {}");
inline constexpr base::LogText kTransitionWithError =
    base::LogText::Failure("state transition: {} -> {} ({})");
inline constexpr std::string_view kTransition = "state transition: {} -> {}";
inline constexpr std::string_view kSettingFeature = "setting feature {} to value {}";

// Log lines of an acquisition's tasks.
inline constexpr std::string_view kWaitingForFrame = "waiting for frame";
inline constexpr base::LogText kWaitFailed =
    base::LogText::Failure("unexpected error when waiting for data: {}");
inline constexpr std::string_view kReceivedFrame = "recieved a frame next trigger can be sent now";
inline constexpr base::LogText kReceiverDisconnected = base::LogText::Failure("receiver disconnected: {}");
inline constexpr base::LogText kCompressFailed = base::LogText::Failure("error when compressing data: {}");
inline constexpr base::LogText kSendFailed = base::LogText::Failure("error when sending message: {}");
inline constexpr std::string_view kFrameCountReached = "frame count ({}) reached, stopping";
inline constexpr std::string_view kStoppedByStopChan = "stopped by stopChan";
inline constexpr std::string_view kStoppedByStopTrigChan = "stopped by stopTrigChan";
inline constexpr std::string_view kCleaningUp = "cleaning up";
inline constexpr std::string_view kSequence = "doing sequence of {} software trigger(s)";
inline constexpr std::string_view kSequenceFinished = "finished sequence of triggers";
inline constexpr base::LogText kTriggerFailed =
    base::LogText::Failure("unexpected error when triggering for data: {}");
inline constexpr std::string_view kCompressed = "Raw: {}, Compressed: {}, Rate: {:.2f}%";
inline constexpr std::string_view kStatistics = "{:>5}. {} | {}";
// One statistic of that line (Report::Text), and the two statistics' names.
inline constexpr std::string_view kStatistic = "{:<8} last {:>8} min {:>8}, ave {:>8}, max {:>8}";
inline constexpr std::string_view kFrameStatistic = "frame";
inline constexpr std::string_view kTimesStatistic = "times";
inline constexpr std::string_view kAcquisitionEnded =
    "acquisition ended: {} frames sent, {} camera frames lost";

// Error texts (HTTP answers, and the causes wrapped in them).
inline constexpr std::string_view kNoLibrary = "could not initialize dhyana library";
inline constexpr std::string_view kNoDeviceCount = "could not get device count";
inline constexpr std::string_view kNoHandle = "could not open handle to Dhyana Camera";
inline constexpr std::string_view kNoModel = "could not get model of camera";
inline constexpr std::string_view kNoCameraAtIndex = "no camera at index {}: {} {} found";
inline constexpr std::string_view kNoMetadata = "could not read metadata";
inline constexpr std::string_view kNotOpened = "dhyana not opened";
inline constexpr std::string_view kNotInitialised = "dhyana not initialised";
inline constexpr std::string_view kConfigureRunning = "cannot configure while running";
inline constexpr std::string_view kConfigureInError = "cannot configure while in error";
inline constexpr std::string_view kNotApplied = "could not apply configuration";
inline constexpr std::string_view kTriggerBadState = "could not send trigger(s) because of bad state";
inline constexpr std::string_view kAlreadyRunning = "already running";
inline constexpr std::string_view kArmInError = "state is in error";
inline constexpr std::string_view kCouldNotArm = "could not arm";
inline constexpr std::string_view kStopInError = "in error state, must call Reset";
inline constexpr std::string_view kResetRunning = "cannot Reset a non-existing error";
inline constexpr std::string_view kUnknownFeature = "invalid configuration - unknown feature: {}";
inline constexpr std::string_view kMustBeFloat = "feature {} must be float";
inline constexpr std::string_view kMustBeInt = "key {} feature {} value {} must be int";
inline constexpr std::string_view kMustFit32Bits = "key {} feature {} value {} must fit in 32 bits";
inline constexpr std::string_view kUnknownTriggerMode = "invalid configuration - unknown trigger mode: {}";
inline constexpr std::string_view kNotConfigured = "could not configure feature {}: {}";
inline constexpr std::string_view kUnknownReadFeature = "unknown feature: {}";
inline constexpr std::string_view kNotRead = "could not read feature {}: {}";

// Clean-up failures, logged since clean-up goes on after them.
inline constexpr base::LogText kStopCaptureFailed =
    base::LogText::Failure("error when stopping the capture: {}");
inline constexpr base::LogText kReleaseFailed = base::LogText::Failure("error when releasing the buffer: {}");
inline constexpr base::LogText kCloseFailed =
    base::LogText::Failure("error when sending the close message: {}");

// Reset after a capture that could not be stopped.
inline constexpr base::LogText kStoppingAgain =
    base::LogText::Warning("stopping the capture again: it could not be stopped at the end of the acquisition");
inline constexpr base::LogText kReopening =
    base::LogText::Warning("the capture could not be stopped again ({}): closing and reopening the camera");
inline constexpr std::string_view kNotReopened = "could not reopen the camera";
inline constexpr base::LogText kReopeningClosed =
    base::LogText::Warning("the camera was closed to end a frame wait after its capture could not be stopped: reopening it");
inline constexpr std::string_view kReapplied =
    "the configured camera settings applied again to the reopened camera: {}";

// A stop whose capture stop failed, while a frame wait is pending.
inline constexpr base::LogText kClosingToEndWait =
    base::LogText::Warning("the frame wait did not end within {} ms of the failed capture stop: closing the camera");

// Closing the camera at shutdown.
inline constexpr std::string_view kClosingCamera = "closing the camera";
inline constexpr base::LogText kCameraCloseFailed =
    base::LogText::Warning("error when closing the camera: {}");
inline constexpr base::LogText kFinaliseFailed =
    base::LogText::Warning("error when finalising the camera library: {}");

}  // namespace dhyana::text
