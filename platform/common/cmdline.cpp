/*
 * Options are registered with the address their value goes to, and parse walks the arguments once,
 * storing each value there as soon as it has passed its checks. The first bad argument ends the
 * walk through refuse, so values of earlier arguments are already stored by then. The destinations
 * must stay alive until parse returns.
 */
#include "platform/common/cmdline.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace r582::plat {

ArgParser::ArgParser(std::string program, std::string purpose)
    : program_(std::move(program)), purpose_(std::move(purpose)) {}

void ArgParser::flag(const char* name, bool* out, const char* help) {
    // The address is kept as void* and parse casts it back by kind, so the two must agree: bool
    // for kFlag, double for kNumber and kWhole, std::string for kText.
    options_.push_back({name, Option::kFlag, out, 0, 0, "", help});
}

void ArgParser::number(const char* name, double* out, double min, double max, const char* meta,
                       const char* help) {
    options_.push_back({name, Option::kNumber, out, min, max, meta, help});
}

void ArgParser::whole(const char* name, double* out, double min, double max, const char* meta,
                      const char* help) {
    options_.push_back({name, Option::kWhole, out, min, max, meta, help});
}

void ArgParser::text(const char* name, std::string* out, const char* meta, const char* help) {
    options_.push_back({name, Option::kText, out, 0, 0, meta, help});
}

const ArgParser::Option* ArgParser::find(const std::string& name) const {
    // The pointer returned is good until the next option is registered, which may move the
    // vector's elements.
    for (const Option& o : options_)
        if (o.name == name) return &o;
    return nullptr;
}

std::string ArgParser::usage() const {
    std::string u = "usage: " + program_ + " [options]\n" + purpose_ + "\n";
    // A copy, so that --help is listed without becoming an option find could return with a null
    // destination.
    std::vector<Option> all = options_;
    all.push_back({"--help", Option::kFlag, nullptr, 0, 0, "", "print this text and exit"});
    for (const Option& o : all) {
        std::string left = "  " + o.name + (o.meta.empty() ? "" : " " + o.meta);
        // Pads the left column to 22 characters. One that is already that long gets two blanks
        // instead, so it never touches the help text.
        if (left.size() < 22) left.resize(22, ' ');
        else left += "  ";
        u += left + o.help + "\n";
    }
    return u;
}

ArgParser::Result ArgParser::refuse(const std::string& why) const {
    std::fprintf(stderr, "%s: %s\n%s", program_.c_str(), why.c_str(), usage().c_str());
    return Result::error;
}

ArgParser::Result ArgParser::parse(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i] ? argv[i] : "";
        // Help ends the walk at once, and later arguments are not checked. A "--help" that follows
        // an option needing a value is taken as that value and does not get here.
        if (a == "--help" || a == "-h") {
            std::fputs(usage().c_str(), stdout);
            return Result::help;
        }
        std::string name = a, value;
        bool inline_value = false;
        // Splits at the first '=', so "--out=a=b" gives the name "--out" and the value "a=b".
        if (std::size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        const Option* o = find(name);
        if (!o) return refuse("unknown argument " + a);
        if (o->kind == Option::kFlag) {
            if (inline_value) return refuse(name + " takes no value");
            *static_cast<bool*>(o->out) = true;
            continue;
        }
        if (!inline_value) {
            if (i + 1 >= argc) return refuse(name + " needs a value (" + o->meta + ")");
            // Taken as it stands even when it begins with '-', which lets negative numbers
            // through.
            value = argv[++i];
        }
        if (o->kind == Option::kText) {
            if (value.empty()) return refuse(name + " needs a value (" + o->meta + ")");
            *static_cast<std::string*>(o->out) = value;
            continue;
        }
        char* end = nullptr;
        // strtod reports overflow through errno and leaves it alone on success, so an old value
        // must be cleared first.
        errno = 0;
        double v = std::strtod(value.c_str(), &end);
        // The character list keeps out forms strtod would accept, such as "inf", "nan" and "0x10".
        // The test of *end catches leftovers such as "1-2", and ERANGE catches "1e999".
        if (value.empty() || value.find_first_not_of("0123456789.eE+-") != std::string::npos || *end != '\0' ||
            errno == ERANGE || !std::isfinite(v))
            return refuse(name + ": " + value + " is not a number");
        // Judges the value and not the spelling: "1e3" and "2.0" pass, "2.5" does not.
        if (o->kind == Option::kWhole && v != std::floor(v)) return refuse(name + ": " + value + " is not a whole number");
        if (v < o->min || v > o->max) {
            char range[96];
            std::snprintf(range, sizeof range, " is out of range (%g to %g)", o->min, o->max);
            return refuse(name + ": " + value + range);
        }
        *static_cast<double*>(o->out) = v;
    }
    return Result::run;
}

}  // namespace r582::plat
