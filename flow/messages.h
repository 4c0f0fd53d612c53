// The operator-visible status texts of an upgrade attempt, shared by the
// window and the command-line front end. Byte for byte; only the first has
// no space before its "!!".
#pragma once

inline constexpr char kMsgLoadResourceFail[] = "Fail to Load firmware from the resource!!";
inline constexpr char kMsgFirmwareNotCorrect[] = "Firmware File is not correct !!";
inline constexpr char kMsgFileNotAssigned[] = "Firmware File is not assigned !!";
inline constexpr char kMsgOpenFileFail[] = "Open Firmware File Fail !!";
inline constexpr char kMsgReadFileFail[] = "Read Firmware File Fail !!";
inline constexpr char kMsgWriteFirmwareFail[] = "Write Firmware Code Fail !!";
inline constexpr char kMsgDeviceNotConnected[] = "Device is not connected !!";
// The controller's configuration block, read twice, came back different.
inline constexpr char kMsgReadConfigFail[] = "Read Config Data Fail !!";
