// Command lines of the project's programs: every argument known and every
// value checked before anything starts. A bad command line ends with the
// reason and the usage on standard error; --help prints the usage.
#pragma once

#include <string>
#include <vector>

namespace r582::plat {

class ArgParser {
public:
    enum class Result { run, help, error };

    ArgParser(std::string program, std::string purpose);

    // Options are "--name" (a flag) or "--name VALUE" / "--name=VALUE".
    void flag(const char* name, bool* out, const char* help);
    // A decimal number within [min, max], written as digits (a sign, a
    // point and an exponent allowed; no blanks, no hexadecimal).
    void number(const char* name, double* out, double min, double max, const char* meta, const char* help);
    // The same, and a whole number.
    void whole(const char* name, double* out, double min, double max, const char* meta, const char* help);
    void text(const char* name, std::string* out, const char* meta, const char* help);

    // run: every argument was taken. help: the usage went to standard
    // output (exit 0). error: the reason and the usage went to standard
    // error (exit kUsageStatus).
    Result parse(int argc, const char* const* argv);
    // For rules between options, after parse: prints like a parse error.
    Result refuse(const std::string& why) const;
    std::string usage() const;

    static constexpr int kUsageStatus = 2;

private:
    struct Option {
        std::string name;
        enum Kind { kFlag, kNumber, kWhole, kText } kind;
        void* out;
        double min, max;
        std::string meta, help;
    };
    const Option* find(const std::string& name) const;

    std::string program_, purpose_;
    std::vector<Option> options_;
};

}  // namespace r582::plat
