#pragma once

#include "standin/cng/Peer.h"
#include "standin/engine/Server.h"

namespace demo
{

// The steps of cryptographic redirection, as a server takes them to log somebody on.

// Waits for the card's key containers, which have to be these. Returns a request for the key in the first.
standin::wire::KeyRequest SeeKeyContainers(standin::Server& server, const standin::wire::Names& expected);

standin::peer::PublicKey FetchCertificate(standin::Server& server, const standin::wire::KeyRequest& key,
                                          ByteSpan expected);

// Returns the request with the PIN in it, in a form that only the driver can read.
standin::wire::KeyRequest EncryptPin(standin::Server& server, standin::wire::KeyRequest key, const std::wstring& pin);

void SignAndVerify(standin::Server& server, const standin::wire::KeyRequest& key,
                   const standin::peer::PublicKey& publicKey);

} // namespace demo
