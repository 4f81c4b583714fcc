#include "platform/posix/posixidentity.h"

#include "platform/identity.h"
#include "platform/posix/posixlogging.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ql::platform {

namespace {

void setError(std::string *error, const std::string &text)
{
    if (error)
        *error = text;
}

// A folder this uid owns with exactly mode 0700, not reached through a link.
bool isPrivateRuntimeDir(const std::string &path)
{
    struct stat info = {};
    if (path.empty() || path.front() != '/' || lstat(path.c_str(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 07777) == 0700;
}

// The fallback folder: created 0700 when missing; an existing one must be our own folder that
// neither group nor others can write, or someone else could put a socket of theirs in our place.
bool ensureFallbackDir(const std::string &path, std::string *error)
{
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        setError(error, "cannot create " + path + ": " + std::strerror(errno));
        return false;
    }
    struct stat info = {};
    if (lstat(path.c_str(), &info) != 0) {
        setError(error, "cannot read " + path + ": " + std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        setError(error, path + " is not a folder");
        return false;
    }
    if (info.st_uid != geteuid()) {
        setError(error, path + " belongs to another account");
        return false;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        setError(error, path + " is writable by other accounts");
        return false;
    }
    // A restrictive umask may have left the new folder unusable even for us.
    if ((info.st_mode & S_IRWXU) != S_IRWXU && chmod(path.c_str(), 0700) != 0) {
        setError(error, "cannot set the permissions of " + path + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

std::string currentAccountId()
{
    return std::to_string(geteuid());
}

std::optional<std::string> singleInstanceNameIn(const std::string &prefix,
                                                const std::string &runtimeDir,
                                                const std::string &fallbackBase, std::string *error)
{
    if (prefix.empty() || prefix.find('/') != std::string::npos
        || prefix.find('\0') != std::string::npos) {
        setError(error, "invalid single-instance name prefix");
        return std::nullopt;
    }
    const std::string uid = currentAccountId();
    const auto socketIn = [&](std::string folder) {
        if (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        return folder + "/" + prefix + uid;
    };
    // The path must fit a socket address, terminator included.
    const auto fits = [](const std::string &name) {
        return name.size() < sizeof(sockaddr_un::sun_path);
    };
    if (isPrivateRuntimeDir(runtimeDir)) {
        const std::string name = socketIn(runtimeDir);
        if (fits(name))
            return name;
        // A runtime folder too deep for a socket name is no reason to run without a single
        // instance: the folder of our own below the fallback base serves as well.
        qCDebug(lcPlatform,
                "runtime folder %s is too long for a socket name; using a folder of our own",
                runtimeDir.c_str());
    } else if (!runtimeDir.empty()) {
        qCDebug(lcPlatform,
                "runtime folder %s is not private to this account; using a folder of our own",
                runtimeDir.c_str());
    }
    if (fallbackBase.empty() || fallbackBase.front() != '/') {
        setError(error, "no folder for the single-instance socket");
        return std::nullopt;
    }
    std::string folder = fallbackBase;
    if (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    folder += (folder == "/" ? "" : "/") + prefix + "runtime-" + uid;
    const std::string name = socketIn(folder);
    if (!fits(name)) {
        setError(error, "single-instance socket path too long: " + name);
        return std::nullopt;
    }
    if (!ensureFallbackDir(folder, error))
        return std::nullopt;
    return name;
}

std::optional<std::string> singleInstanceName(const std::string &prefix, std::string *error)
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    return singleInstanceNameIn(prefix, runtime ? std::string(runtime) : std::string(), "/tmp",
                                error);
}

} // namespace ql::platform
