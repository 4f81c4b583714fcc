/*
 * Single definition of the category whose declaration the header carries.
 */
#include "platform/posix/posixlogging.h"

Q_LOGGING_CATEGORY(lcPlatform, "ql.platform")
