#pragma once

// Every message class, for code that deals with many of them.
#include "protocol/InternalMessages.h"
#include "protocol/crypt/CryptNotifications.h"
#include "protocol/crypt/CryptRequests.h"
#include "protocol/crypt/CryptResponses.h"
#include "protocol/pcsc/PcscRequests.h"
#include "protocol/pcsc/PcscResponses.h"
#include "protocol/session/BindMessages.h"
#include "protocol/session/StatusMessages.h"
