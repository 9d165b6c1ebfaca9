// Kinds of HSM stub a backed-up client makes: what the cross-platform stub check decides for the
// session and what the Windows-stream file reads to find the stub's data (0: not decided).
#pragma once

constexpr int kStubWindows = 1;
constexpr int kStubWindowsInData = 2;  // a Windows stub whose data travels in the data stream
constexpr int kStubCelerraCifs = 3;
constexpr int kStubNas = 4;  // also Bluearc, and Celerra without a CIFS path
constexpr int kStubUnix = 6;
