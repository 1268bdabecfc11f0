/*
 * Defines out of line the destructors that the header declares.
 */
#include "packages/install_method.h"

InstallMethod::~InstallMethod() = default;
TransactionError::~TransactionError() = default;
