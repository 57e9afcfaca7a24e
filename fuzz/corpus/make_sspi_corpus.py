#!/usr/bin/python3
# Seeds for the security provider's fuzz entries: the NTLM CHALLENGE_MESSAGE of MS-NLMP's
# examples, TSRequests carrying it (and a public-key proof with a nonce, and an errorCode),
# and two SPNEGO NegTokenResp tokens. Run from this folder.
import os

def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    elif n < 0x100:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82, n >> 8, n & 255])
    return bytes([tag]) + length + content

def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)

challenge = bytes.fromhex(
    "4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef0000000000000000"
    "2400240044000000060070170000000f53006500720076006500720002000c0044006f006d006100"
    "69006e0001000c0053006500720076006500720000000000")
write('ntlm_challenge', 'nlmp_example', challenge)
v6 = tlv(0xa0, tlv(2, b'\x06'))
tokens = tlv(0xa1, tlv(0x30, tlv(0x30, tlv(0xa0, tlv(4, challenge)))))
write('ts_request', 'challenge_v6', tlv(0x30, v6 + tokens))
write('ts_request', 'pubkey_nonce_v6',
      tlv(0x30, v6 + tlv(0xa3, tlv(4, bytes(48))) + tlv(0xa5, tlv(4, bytes(range(32))))))
write('ts_request', 'error_v3',
      tlv(0x30, tlv(0xa0, tlv(2, b'\x03')) + tlv(0xa4, tlv(2, bytes.fromhex('c000006d')))))
ntlm_oid = bytes.fromhex('2b06010401823702020a')
write('spnego', 'accept_incomplete',
      tlv(0xa1, tlv(0x30, tlv(0xa0, tlv(0x0a, b'\x01')) + tlv(0xa1, tlv(6, ntlm_oid)) +
                    tlv(0xa2, tlv(4, challenge)))))
write('spnego', 'accept_completed_mic',
      tlv(0xa1, tlv(0x30, tlv(0xa0, tlv(0x0a, b'\x00')) + tlv(0xa3, tlv(4, bytes(16))))))
