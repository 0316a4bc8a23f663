// Drives basic-ftp for the real-client tests: logs in (basic-ftp asks FEAT
// and picks its listing command from it), prints the listing of a directory
// (one line per entry: type, size, modification time in ISO form, name,
// separated by tabs), then downloads the directory's whole tree into a local
// directory.
//   node list_and_download.mjs host port user password remoteDir localDir
import { Client, FileType } from "basic-ftp";

const [host, port, user, password, remoteDir, localDir] = process.argv.slice(2);
const client = new Client(20000);
try {
  await client.access({ host, port: Number(port), user, password });
  for (const e of await client.list(remoteDir)) {
    const type = e.type === FileType.Directory ? "dir" : e.type === FileType.File ? "file" : "other";
    const time = e.modifiedAt ? e.modifiedAt.toISOString() : "-";
    console.log(["entry", type, e.size, time, e.name].join("\t"));
  }
  await client.downloadToDir(localDir, remoteDir);
  console.log("done");
} catch (err) {
  console.error(String(err));
  process.exitCode = 1;
} finally {
  client.close();
}
