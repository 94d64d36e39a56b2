// An independent reader of one Web Push request, for the push tests.
//
//   node check.mjs <request.json>
//
// The file holds {"body": base64 of the request body, "private_key":
// base64url of the subscription's P-256 private scalar, "auth": base64url
// of its auth secret, "authorization": the Authorization header}. Prints
// {"plaintext": the decrypted text, "vapid": whether the token's ES256
// signature verifies against its k= key, "claims": the token's claims}.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import crypto from "node:crypto";

const require = createRequire(import.meta.url);
const ece = require("http_ece");

const input = JSON.parse(readFileSync(process.argv[2], "utf8"));
const body = Buffer.from(input.body, "base64");

const receiver = crypto.createECDH("prime256v1");
receiver.setPrivateKey(Buffer.from(input.private_key, "base64url"));
const plaintext = ece
  .decrypt(body, {
    version: "aes128gcm",
    privateKey: receiver,
    authSecret: Buffer.from(input.auth, "base64url"),
  })
  .toString("utf8");

const m = /^vapid t=([^,]+), k=(.+)$/.exec(input.authorization);
let vapid = false;
let claims = null;
if (m) {
  const [header, payload, signature] = m[1].split(".");
  const point = Buffer.from(m[2], "base64url");
  const key = crypto.createPublicKey({
    key: {
      kty: "EC",
      crv: "P-256",
      x: point.subarray(1, 33).toString("base64url"),
      y: point.subarray(33, 65).toString("base64url"),
    },
    format: "jwk",
  });
  vapid = crypto.verify(
    "sha256",
    Buffer.from(`${header}.${payload}`),
    { key, dsaEncoding: "ieee-p1363" },
    Buffer.from(signature, "base64url"),
  );
  claims = JSON.parse(Buffer.from(payload, "base64url").toString("utf8"));
}
process.stdout.write(JSON.stringify({ plaintext, vapid, claims }));
