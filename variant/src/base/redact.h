#ifndef VARIANT_BASE_REDACT_H
#define VARIANT_BASE_REDACT_H

#include <string>

// The text with the credentials of every URL in it replaced by "***": the
// user:password part before '@', and the values of signing parameters of
// the query (signatures, credentials, tokens, access key ids). Used on
// command lines before they reach logs and output headers.
std::string redactCredentials(const std::string& text);

// A request target or redirect location, absolute URL or path with a query,
// redacted the same way.
std::string redactRequestTarget(const std::string& target);

#endif
