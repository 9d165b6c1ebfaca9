// The application-type name rules of file headers (bodies: clRestoreLibBufferNames.cpp), applied
// by the file-header handler before the item's object is made.
#ifndef CLRESTORE_CLRESTORELIBBUFFERNAMES_H
#define CLRESTORE_CLRESTORELIBBUFFERNAMES_H

#include <string>

#include "RKFileHeader.h"
#include "session/clRestoreLib.h"

struct FclRestore::NameRules {
    FclRestore& s;

    // Rewrites the item's name for its destination by the first rule of its application type that
    // applies; non-zero: the item is left out (its code set) and no object is made.
    int applyAppTypeNameRules(RKFileHeader* hdr);

    // The application-type name rules, one each; 0 the item goes on, 1 it is left out.
    int skipByNameRule();
    int placeJoinedName(RKFileHeader* hdr, const std::string& joined, bool setLength);
    int postgresNameRule(RKFileHeader* hdr, std::string& name);
    int documentumNameRule(RKFileHeader* hdr, const std::string& name);
    int mySqlNameRule(RKFileHeader* hdr, const std::string& name);
    int sybaseNameRule(RKFileHeader* hdr, const std::string& name);
    int oracleNameRule(const std::string& name);
    int greenplumNameRule(RKFileHeader* hdr, const std::string& name, unsigned int option);
    int cassandraNameRule(RKFileHeader* hdr, const std::string& name);
    int cassandraStagedNameRule(RKFileHeader* hdr, const std::string& name);
    int mongoDbNameRule(RKFileHeader* hdr, const std::string& name);
    int splunkNameRule(RKFileHeader* hdr, const std::string& name);
    int unixPlaceholderDirectoryRule(RKFileHeader* hdr, unsigned long long appType);
};

#endif
