#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// Detail record behind a CTqError: what kind of code built it, the value it was built from, and the
// frames (code location plus text) collected on the way out. Copies of an error share one record,
// possibly across threads, so it carries its own lock.
class FXErrorPrivate {
public:
    enum EKind { eKindNone = 0, eKindWin32, eKindErrNo, eKindEventMessage };

    struct Frame {
        std::string file;
        std::string function;
        int32_t line = 0;
        std::string text;
    };

    FXErrorPrivate(EKind kind, int64_t originValue) : m_kind(kind), m_originValue(originValue) {}

    EKind Kind() const { return m_kind; }
    int64_t OriginValue() const { return m_originValue; }

    void AddFrame(Frame frame) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_frames.push_back(std::move(frame));
    }
    std::vector<Frame> Frames() const {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_frames;
    }

private:
    const EKind m_kind;
    const int64_t m_originValue;
    mutable std::mutex m_lock;
    std::vector<Frame> m_frames;
};
