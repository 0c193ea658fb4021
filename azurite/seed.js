// Seeds one container of a local Azurite account and prints a container SAS
// token (read + list) for it. Usage: node seed.js MANIFEST.json
//
// Manifest: { endpoint, account, key, container,
//             blobs: [{ name, file | text, after_ms, md5 }],  uploaded in order,
//                                                 after_ms: pause before this one,
//                                                 md5: store the whole blob's MD5 even
//                                                 when it goes up in blocks
//             spacing_ms,                         pause between all listed blobs
//             generate: { prefix, count } or a list of them: many tiny extra blobs
//             protocol }                          SAS protocol, "https,http" by default
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const {
  BlobServiceClient, StorageSharedKeyCredential, generateBlobSASQueryParameters,
  ContainerSASPermissions, SASProtocol,
} = require('@azure/storage-blob');

function fileMd5(path) {
  return new Promise((resolve, reject) => {
    const hash = crypto.createHash('md5');
    fs.createReadStream(path).on('error', reject).on('data', (data) => hash.update(data))
      .on('end', () => resolve(hash.digest()));
  });
}

async function main() {
  const manifest = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const credential = new StorageSharedKeyCredential(manifest.account, manifest.key);
  const service = new BlobServiceClient(manifest.endpoint, credential);
  const container = service.getContainerClient(manifest.container);
  await container.createIfNotExists();

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  for (const [i, blob] of (manifest.blobs || []).entries()) {
    if (i > 0 && manifest.spacing_ms) await sleep(manifest.spacing_ms);
    if (blob.after_ms) await sleep(blob.after_ms);
    const client = container.getBlockBlobClient(blob.name);
    if (blob.file !== undefined && fs.statSync(blob.file).size > 64 * 1024 * 1024) {
      // Large: in blocks, which leaves the blob without an MD5 unless given one.
      // (uploadFile would send up to 256 MiB in one Put Blob, which stores an MD5.)
      const options = { blockSize: 8 * 1024 * 1024, maxSingleShotSize: 8 * 1024 * 1024, concurrency: 4 };
      if (blob.md5) options.blobHTTPHeaders = { blobContentMD5: await fileMd5(blob.file) };
      await client.uploadFile(blob.file, options);
    } else {
      const data = blob.file !== undefined ? fs.readFileSync(blob.file) : Buffer.from(blob.text || '');
      await client.upload(data, data.length);
    }
  }

  const names = [];
  for (const group of [].concat(manifest.generate || [])) {
    for (let n = 0; n < (group.count || 0); ++n) names.push(group.prefix + String(n).padStart(6, '0'));
  }
  let next = 0;
  const worker = async () => {
    while (next < names.length) {
      const name = names[next++];
      await container.getBlockBlobClient(name).upload('x', 1);
    }
  };
  await Promise.all(Array.from({ length: 32 }, worker));

  const sas = generateBlobSASQueryParameters({
    containerName: manifest.container,
    permissions: ContainerSASPermissions.parse('rl'),
    startsOn: new Date(Date.now() - 5 * 60 * 1000),
    // A year: a download slowed to a trickle on a loaded machine must not
    // seem to outlast the token (the expiry warning has tests of its own).
    expiresOn: new Date(Date.now() + 365 * 24 * 3600 * 1000),
    protocol: manifest.protocol === 'https' ? SASProtocol.Https : SASProtocol.HttpsAndHttp,
  }, credential).toString();
  process.stdout.write(sas);
}

main().catch((error) => {
  process.stderr.write(String(error && error.message ? error.message : error) + '\n');
  process.exit(1);
});
