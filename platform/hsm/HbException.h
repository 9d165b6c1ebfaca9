// Exception thrown by constructors of the engine's objects that cannot be made (for example a
// session whose HSM stub context cannot be created).
#pragma once

#include <stdexcept>
#include <string>

class HbException : public std::runtime_error {
public:
    HbException(const char* className, const char* text, const char* sourceFile, int code)
        : std::runtime_error(std::string(className) + ": " + text), m_className(className), m_text(text),
          m_sourceFile(sourceFile), m_code(code) {}

    const std::string& getClassName() const { return m_className; }
    const std::string& getText() const { return m_text; }
    const std::string& getSourceFile() const { return m_sourceFile; }
    int getCode() const { return m_code; }

private:
    std::string m_className;
    std::string m_text;
    std::string m_sourceFile;
    int m_code;
};
