// The sealed box made with Node's built-in crypto, for the C++ tests to
// compare with their own, byte for byte.
//
//   node node_box.mjs seal <recipient key text> <ephemeral secret hex> <nonce hex> <message hex> <label>
//     prints the box text
//   node node_box.mjs open <recipient secret hex> <box text> <label>
//     prints the message in hex, or "error" when the box does not open
import crypto from "node:crypto";

const PKCS8_X25519 = Buffer.from("302e020100300506032b656e04220420", "hex");
const SPKI_X25519 = Buffer.from("302a300506032b656e032100", "hex");
const INFO = Buffer.from("dunmir-seal-v1");

const privateKey = (raw) =>
  crypto.createPrivateKey({ key: Buffer.concat([PKCS8_X25519, raw]), format: "der", type: "pkcs8" });
const publicKey = (raw) =>
  crypto.createPublicKey({ key: Buffer.concat([SPKI_X25519, raw]), format: "der", type: "spki" });
const rawPublic = (priv) =>
  crypto.createPublicKey(priv).export({ format: "der", type: "spki" }).subarray(SPKI_X25519.length);
const aesKey = (priv, theirs, ephemeral, recipient) => {
  const shared = crypto.diffieHellman({ privateKey: priv, publicKey: publicKey(theirs) });
  return Buffer.from(crypto.hkdfSync("sha256", shared, Buffer.concat([ephemeral, recipient]), INFO, 32));
};

const [mode, ...args] = process.argv.slice(2);
if (mode === "seal") {
  const [keyText, ephHex, nonceHex, msgHex, label] = args;
  const recipient = Buffer.from(keyText, "base64url");
  const eph = privateKey(Buffer.from(ephHex, "hex"));
  const ephPublic = rawPublic(eph);
  const nonce = Buffer.from(nonceHex, "hex");
  const cipher = crypto.createCipheriv("aes-256-gcm", aesKey(eph, recipient, ephPublic, recipient), nonce);
  cipher.setAAD(Buffer.from(label));
  const body = Buffer.concat([cipher.update(Buffer.from(msgHex, "hex")), cipher.final()]);
  const box = Buffer.concat([Buffer.from([1]), ephPublic, nonce, body, cipher.getAuthTag()]);
  console.log(box.toString("base64url"));
} else if (mode === "open") {
  const [secretHex, boxText, label] = args;
  const own = privateKey(Buffer.from(secretHex, "hex"));
  const box = Buffer.from(boxText, "base64url");
  const ephemeral = box.subarray(1, 33);
  const decipher = crypto.createDecipheriv(
    "aes-256-gcm", aesKey(own, ephemeral, ephemeral, rawPublic(own)), box.subarray(33, 45));
  decipher.setAAD(Buffer.from(label));
  decipher.setAuthTag(box.subarray(box.length - 16));
  try {
    const msg = Buffer.concat([decipher.update(box.subarray(45, box.length - 16)), decipher.final()]);
    console.log(msg.toString("hex"));
  } catch {
    console.log("error");
  }
} else {
  console.error("usage: node_box.mjs seal|open ...");
  process.exit(2);
}
