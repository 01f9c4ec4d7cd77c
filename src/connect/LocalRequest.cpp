#include "connect/LocalRequest.h"

LocalRequest::LocalRequest(RequestType type) : m_type(type) {}

// The passwords wipe themselves; the certificate bytes belong to the caller.
LocalRequest::~LocalRequest() = default;
