-- wrk: every request posts the same multipart form (UPLOAD_BODY names the file holding it,
-- UPLOAD_BOUNDARY its boundary), as the caller UPLOAD_SUBJECT when that is set. A reply that is
-- not the backend's success counts as a failure; done() prints "failures N" summed over the
-- threads.
local body_file = assert(io.open(os.getenv("UPLOAD_BODY"), "rb"))
wrk.method = "POST"
wrk.path = "/upload/"
wrk.body = body_file:read("*a")
body_file:close()
wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. os.getenv("UPLOAD_BOUNDARY")
local subject = os.getenv("UPLOAD_SUBJECT")
if subject and subject ~= "" then
  wrk.headers["X-Auth-Subject"] = subject
end

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

failures = 0
function response(status, headers, body)
  if status ~= 200 or not body:find('"success":true', 1, true) then
    failures = failures + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("failures")
  end
  io.write(string.format("failures %d\n", total))
end
