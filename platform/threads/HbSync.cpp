/*
 * Wraps the handle objects of HbSyncHandles: each wrapper creates its handle in the constructor,
 * passes calls on to it and deletes it in the destructor, so no thread may still be using the
 * object by then. The two lock classes enter on construction and leave on destruction. HbSafeFlags
 * uses itself as the monitor that guards its value, and its changes broadcast to waiters.
 */
#include "HbSync.h"

#include <new>

#include "threads/HbSyncHandles.h"

// ---- HbCriticalSection ----

HbCriticalSection::HbCriticalSection() : m_handle(new (std::nothrow) HbCriticalSectionH()) {
    // A string literal is thrown, so a handler for std::exception does not catch it.
    if (!m_handle) throw "Not enough memory to initialize HbCriticalSection";
}

HbCriticalSection::~HbCriticalSection() {
    delete m_handle;
    m_handle = nullptr;
}

bool HbCriticalSection::enter(bool wait) { return m_handle->enter(wait); }

bool HbCriticalSection::leave() { return m_handle->leave(); }

// ---- HbCriticalSectionLock ----

HbCriticalSectionLock::HbCriticalSectionLock(HbCriticalSection* section) : m_section(section) {
    if (m_section) m_section->enter(true);
}

HbCriticalSectionLock::~HbCriticalSectionLock() {
    if (m_section) m_section->leave();
}

void HbCriticalSectionLock::resetCriticalSection(HbCriticalSection* section) {
    // The old section is left before the new one is entered. Passing the same section again
    // therefore gives up a level for a moment, and another thread may get in.
    if (m_section) m_section->leave();
    m_section = section;
    if (m_section) m_section->enter(true);
}

// ---- HbSemaphore ----

HbSemaphore::HbSemaphore(int initialCount) : m_handle(new (std::nothrow) HbSemaphoreH(initialCount)) {
    if (!m_handle) throw "Not enough memory to initialize HbSemaphore";
}

HbSemaphore::~HbSemaphore() {
    delete m_handle;
    m_handle = nullptr;
}

bool HbSemaphore::wait(unsigned long timeout) { return m_handle->wait(timeout); }

bool HbSemaphore::release(int count) { return m_handle->release(count); }

unsigned long HbSemaphore::waitsBegun() const { return m_handle->waitsBegun(); }

// ---- HbMonitor ----

HbMonitor::HbMonitor() : m_handle(new (std::nothrow) HbMonitorH()) {
    if (!m_handle) throw "Not enough memory to initialize HbMonitor";
}

HbMonitor::~HbMonitor() {
    delete m_handle;
    m_handle = nullptr;
}

void HbMonitor::enter() { m_handle->enter(); }

void HbMonitor::leave() { m_handle->leave(); }

void HbMonitor::broadcast() { m_handle->broadcast(); }

bool HbMonitor::wait(unsigned long timeout) { return m_handle->wait(timeout); }

// ---- HbMonitorLock ----

HbMonitorLock::HbMonitorLock(HbMonitor* monitor) : m_monitor(monitor) {
    if (m_monitor) m_monitor->enter();
}

HbMonitorLock::~HbMonitorLock() {
    if (m_monitor) m_monitor->leave();
}

// ---- HbSafeFlags ----

HbSafeFlags::HbSafeFlags(int initial) : m_value(initial) {}

HbSafeFlags::~HbSafeFlags() = default;

HbSafeFlags::operator int() {
    // The lock covers this one read. Reading, computing and assigning back are separate steps that
    // another thread can come between.
    HbMonitorLock lock(this);
    return m_value;
}

// Written as the postfix form but returns the object itself, not the earlier value.
HbSafeFlags& HbSafeFlags::operator++(int) {
    HbMonitorLock lock(this);
    ++m_value;
    // Sent with the monitor still held; a woken waiter returns only once the lock object has left
    // it.
    broadcast();
    return *this;
}

HbSafeFlags& HbSafeFlags::operator--(int) {
    HbMonitorLock lock(this);
    --m_value;
    broadcast();
    return *this;
}

HbSafeFlags& HbSafeFlags::operator=(int value) {
    HbMonitorLock lock(this);
    m_value = value;
    // Sent even when the value is unchanged, so a woken waiter must check it again.
    broadcast();
    return *this;
}
