#pragma once

#include <QLoggingCategory>

// The posix backend of the platform layer logs under one category.
Q_DECLARE_LOGGING_CATEGORY(lcPlatform)
