// The init-data option string: entries of ";#", a keyword, "=" and the value in double quotes,
// for example ;#DistributedRestore="1";#pgSrcWalDir="/wal".
//
// Keywords are looked up by exact name; a keyword given twice keeps its first value. An absent
// keyword reads as "" and as 0; a value that is not a whole number reads as 0. Values come back
// without their quotes. A malformed entry (no "=", no closing quote) ends the parse: the entries
// before it stand.
#pragma once

#include <map>
#include <string>

class CExtendedOptions {
public:
    explicit CExtendedOptions(const std::string& options);

    std::string getOption(const std::string& keyword) const;
    int getOptionAsInt(const std::string& keyword) const;
    unsigned int getOptionAsUInt(const std::string& keyword) const;
    bool hasOption(const std::string& keyword) const { return m_values.count(keyword) != 0; }

private:
    std::map<std::string, std::string> m_values;
};
