// Makes container SAS tokens that the service refuses, or accepts, for one
// reason each: expired, not valid yet, without a permission, for one blob,
// https only, limited to an address. Usage: node sas.js MANIFEST.json
//
// Manifest: { account, key (Azurite's published one when left out), container,
//             tokens: { NAME: { start_s, expiry_s,   seconds from now (-300, 3600 by default)
//                               permissions,         "rl" by default
//                               protocol,            "https" or "https,http" (the default)
//                               ip,                  "a.b.c.d" or "a.b.c.d-e.f.g.h"
//                               blob } } }           a token for this blob alone
// Prints { NAME: token } as JSON.
'use strict';
const fs = require('fs');
const {
  StorageSharedKeyCredential, generateBlobSASQueryParameters, ContainerSASPermissions, BlobSASPermissions,
  SASProtocol,
} = require('@azure/storage-blob');

const developmentKey =
  'Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==';

function ipRange(text) {
  const [start, end] = text.split('-');
  return end ? { start, end } : { start };
}

const manifest = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const credential = new StorageSharedKeyCredential(manifest.account, manifest.key || developmentKey);
const now = Date.now();
const tokens = {};
for (const [name, wanted] of Object.entries(manifest.tokens || {})) {
  const permissions = wanted.permissions || 'rl';
  const values = {
    containerName: manifest.container,
    permissions: wanted.blob ? BlobSASPermissions.parse(permissions) : ContainerSASPermissions.parse(permissions),
    startsOn: new Date(now + 1000 * (wanted.start_s === undefined ? -300 : wanted.start_s)),
    expiresOn: new Date(now + 1000 * (wanted.expiry_s === undefined ? 3600 : wanted.expiry_s)),
    protocol: wanted.protocol === 'https' ? SASProtocol.Https : SASProtocol.HttpsAndHttp,
  };
  if (wanted.blob) values.blobName = wanted.blob;
  if (wanted.ip) values.ipRange = ipRange(wanted.ip);
  tokens[name] = generateBlobSASQueryParameters(values, credential).toString();
}
process.stdout.write(JSON.stringify(tokens));
