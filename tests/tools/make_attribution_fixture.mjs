// Builds signed legacy spends with an independent wallet library so that the
// attribution code is checked against signatures nobody on this project made.
//
//   cd tests/tools && npm install && node make_attribution_fixture.mjs \
//       > ../fixtures/attribution/wallet_spends.txt
//
// Each spend is a transaction whose inputs spend outputs of a made-up funding
// transaction: a pay-to-key-hash output (compressed and uncompressed key) and
// a pay-to-script-hash output whose redeem script is a 2-of-3 multisig.
// The spends also carry a name-operation payload so they can be fed through
// the whole adaptation path.
import * as bitcoin from 'bitcoinjs-lib';
import { ECPairFactory } from 'ecpair';
import * as ecc from 'tiny-secp256k1';
import { createHash } from 'node:crypto';

const ECPair = ECPairFactory(ecc);
const hex = (b) => Buffer.from(b).toString('hex');
const sha = (s) => createHash('sha256').update(s).digest();

// Fixed keys: secret = SHA-256("wallet-fixture-key-N").
const key = (n, compressed = true) => ECPair.fromPrivateKey(sha(`wallet-fixture-key-${n}`), { compressed });
const k1 = key(1);
const k1u = key(1, false);
const m1 = key(11), m2 = key(12), m3 = key(13);

const p2pkh = bitcoin.payments.p2pkh({ pubkey: k1.publicKey });
const p2pkhU = bitcoin.payments.p2pkh({ pubkey: k1u.publicKey });
const p2ms = bitcoin.payments.p2ms({ m: 2, pubkeys: [m1.publicKey, m2.publicKey, m3.publicKey] });
const p2sh = bitcoin.payments.p2sh({ redeem: p2ms });

// Funding transaction: one output per spendable form.
const fund = new bitcoin.Transaction();
fund.version = 1;
fund.addInput(Buffer.alloc(32, 0x42), 0);
fund.addOutput(p2pkh.output, 500000000n);
fund.addOutput(p2pkhU.output, 400000000n);
fund.addOutput(p2sh.output, 300000000n);
fund.addOutput(p2sh.output, 200000000n);
const fundRaw = fund.toBuffer();
const fundId = fund.getHash();

// OP_RETURN carrying 0xFF "OB" renewname(1) "<name>".
const carrier = (name) => bitcoin.script.compile([
  bitcoin.opcodes.OP_RETURN,
  Buffer.concat([Buffer.from([0xff, 0x4f, 0x42, 0x01]), Buffer.from(name)]),
]);
// "as" operation (14) naming an input.
const asCarrier = (idx) => bitcoin.script.compile([
  bitcoin.opcodes.OP_RETURN, Buffer.from([0xff, 0x4f, 0x42, 0x0e, idx]),
]);
const payTo = bitcoin.payments.p2pkh({ hash: Buffer.alloc(20, 0x77) }).output;

const validator = (pub, msg, sig) => ECPair.fromPublicKey(pub).verify(msg, sig);

function spend(inputs, outputs) {
  const psbt = new bitcoin.Psbt();
  psbt.setVersion(1);
  for (const inp of inputs) {
    const o = { hash: fundId, index: inp.vout, nonWitnessUtxo: fundRaw };
    if (inp.redeem) o.redeemScript = inp.redeem;
    psbt.addInput(o);
  }
  for (const o of outputs) psbt.addOutput(o);
  inputs.forEach((inp, i) => inp.signers.forEach((s) => psbt.signInput(i, s)));
  if (!psbt.validateSignaturesOfAllInputs(validator)) throw new Error('bad signatures');
  psbt.finalizeAllInputs();
  return psbt.extractTransaction(true); // large fees are fine here
}

const rows = [];
function record(label, tx, inputs) {
  inputs.forEach((inp, i) => {
    const prev = fund.outs[inp.vout].script;
    rows.push([label, i, inp.type, hex(inp.owner), hex(prev), tx.toHex()].join(' '));
  });
}

const inKey = { vout: 0, signers: [k1], type: 0, owner: p2pkh.hash };
const inKeyU = { vout: 1, signers: [k1u], type: 0, owner: p2pkhU.hash };
const inMs = { vout: 2, signers: [m1, m3], redeem: p2ms.output, type: 1, owner: p2sh.hash };
const inMs2 = { vout: 3, signers: [m2, m3], redeem: p2ms.output, type: 1, owner: p2sh.hash };

record('keyhash', spend([inKey], [
  { script: payTo, value: 1000000n }, { script: carrier('wallet'), value: 0n }]), [inKey]);
record('keyhash_uncompressed', spend([inKeyU], [
  { script: carrier('walletu'), value: 0n }]), [inKeyU]);
record('multisig_2of3', spend([inMs], [
  { script: carrier('multisig'), value: 0n }, { script: p2sh.output, value: 2000000n }]), [inMs]);
record('mixed', spend([inKey, inMs2], [
  { script: carrier('mixed'), value: 0n }, { script: asCarrier(1), value: 0n }]), [inKey, inMs2]);

console.log('# Legacy spends signed by bitcoinjs-lib 7.0.5 / ecpair 3.0.2 / tiny-secp256k1 2.2.4');
console.log('# (tests/tools/make_attribution_fixture.mjs). One line per signed input:');
console.log('# label input_index owner_type owner_hash160 prev_output_script raw_tx');
for (const r of rows) console.log(r);
