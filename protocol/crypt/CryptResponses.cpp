/*
 * Serializes the answers to crypto requests and prints them for traces. A Write override adds its
 * fields to the ResponseWriter in wire order and then closes the packet. Answers that may outgrow
 * a packet close through ToVcProtocolExtended with the writer's packet limit, while the short
 * secret-agreement answer calls Finish.
 */
#include "protocol/crypt/CryptResponses.h"

#include "base/Text.h"
#include "protocol/FieldPrinter.h"
#include "protocol/crypt/CryptIds.h"
#include "protocol/wire/ResponseWriter.h"

NimoIoDataSp MsgSCardCryptGetKeyContainerRsp::Write(ResponseWriter& out) const
{
    out.U32(PublicKeyFormat);
    out.CryptResults(PublicKey, ResultsByteCountOnly);
    out.U32(SupportedHashFlagsBitMask);
    out.U32(SupportedPaddingBitMask);
    out.U32(SupportedCipherBitMask);
    // Both branches must fill the same 20 bytes: three u32 values make 12, and the name's 32-bit
    // reference makes 8.
    if (out.Caps.Level >= kCryptLevelKsp)
    {
        out.U32(KeyAlgorithmId);
        out.U32(KeyLength);
        out.U32(DetailedKeyUsage);
        // The byte-count flag governs the name as well as the public key.
        out.CryptResults(StringToBytes(AssociatedECDHKeyContainerName), ResultsByteCountOnly, FieldWidth::U32);
    }
    else
    {
        out.Zeros(20);
    }
    return ToVcProtocolExtended(*this, out, out.PacketLimit);
}

// Knows no negotiated level, so it also shows the fields that a lower level sends as zeros.
void MsgSCardCryptGetKeyContainerRsp::Print(std::wostream& out) const
{
    MsgSCardPrimitiveC2H::Print(out);
    FieldPrinter(out)
        .Dec("PublicKeyFormat", PublicKeyFormat)
        .Size("PublicKey", PublicKey)
        .Hex("SupportedHashFlagsBitMask", SupportedHashFlagsBitMask)
        .Hex("SupportedPaddingBitMask", SupportedPaddingBitMask)
        .Hex("SupportedCipherBitMask", SupportedCipherBitMask)
        .Field("KeyAlgorithmId", KeyAlgorithmIdToName(KeyAlgorithmId), " (Id: ", KeyAlgorithmId, ')')
        .Dec("KeyLength", KeyLength)
        .Hex("DetailedKeyUsage", DetailedKeyUsage)
        .Text("AssociatedECDHKeyContainerName", AssociatedECDHKeyContainerName)
        .Dec("ResultsByteCountOnly", ResultsByteCountOnly);
}

NimoIoDataSp MsgSCardCryptSignHashRsp::Write(ResponseWriter& out) const
{
    // The flag goes to the writer along with the data, so Signature must have its real size even
    // when only the count is wanted.
    out.CryptResults(Signature, ResultsByteCountOnly);
    return ToVcProtocolExtended(*this, out, out.PacketLimit);
}

void MsgSCardCryptSignHashRsp::Print(std::wostream& out) const
{
    MsgSCardPrimitiveC2H::Print(out);
    FieldPrinter(out).Size("Signature", Signature).Dec("ResultsByteCountOnly", ResultsByteCountOnly);
}

NimoIoDataSp MsgSCardCryptDecryptKeyRsp::Write(ResponseWriter& out) const
{
    out.CryptResults(DecryptedData, ResultsByteCountOnly);
    return ToVcProtocolExtended(*this, out, out.PacketLimit);
}

void MsgSCardCryptDecryptKeyRsp::Print(std::wostream& out) const
{
    MsgSCardPrimitiveC2H::Print(out);
    // Given to Size so that the trace shows how long the key is, not its bytes.
    FieldPrinter(out).Size("DecryptedData", DecryptedData).Dec("ResultsByteCountOnly", ResultsByteCountOnly);
}

NimoIoDataSp MsgSCardCryptCreateSecretAgreementRsp::Write(ResponseWriter& out) const
{
    out.U32(SecretAgreementHandle);
    // No splitting here, in line with IsExtendable being false for this type.
    return out.Finish();
}

void MsgSCardCryptCreateSecretAgreementRsp::Print(std::wostream& out) const
{
    MsgSCardPrimitiveC2H::Print(out);
    FieldPrinter(out).Hex("SecretAgreementHandle", SecretAgreementHandle);
}

NimoIoDataSp MsgSCardCryptDeriveKeyRsp::Write(ResponseWriter& out) const
{
    // Written with U32 fields, unlike the decrypted key above, which uses the default width. The
    // two are not interchangeable on the wire.
    out.CryptResults(DecryptedData, ResultsByteCountOnly, FieldWidth::U32);
    return ToVcProtocolExtended(*this, out, out.PacketLimit);
}

void MsgSCardCryptDeriveKeyRsp::Print(std::wostream& out) const
{
    MsgSCardPrimitiveC2H::Print(out);
    FieldPrinter(out).Size("DecryptedData", DecryptedData).Dec("ResultsByteCountOnly", ResultsByteCountOnly);
}
