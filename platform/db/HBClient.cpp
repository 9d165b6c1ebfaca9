#include "db/HBClient.h"

#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace {
std::mutex g_lock;
std::map<std::string, unsigned long long>& table() {
    static std::map<std::string, unsigned long long> t;
    return t;
}
}  // namespace

HBClient::HBClient(const char* clientName, int, int) : m_name(clientName ? clientName : "") {}

int HBClient::getClientId(unsigned long long& id, void*) {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = table().find(m_name);
    if (it == table().end()) return ENOENT;
    id = it->second;
    return 0;
}

void HBClient::setClientId(const std::string& clientName, unsigned long long id) {
    std::lock_guard<std::mutex> g(g_lock);
    table()[clientName] = id;
}

void HBClient::clearTable() {
    std::lock_guard<std::mutex> g(g_lock);
    table().clear();
}

bool HBClient::loadTable(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        unsigned long long id = 0;
        if (fields >> name >> id) setClientId(name, id);
    }
    return true;
}
