#pragma once

// How much of an error value's detail its text shows.
enum EErrorOutputFormat {
    eErrorOutputDefault = 0,   // code, then every text with its code location, on one line
    eErrorOutputMessages = 1,  // the texts only, newest frame last, on one line
    eErrorOutputFull = 2       // code, kind and origin value, then one line per frame
};
