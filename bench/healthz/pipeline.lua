-- wrk: every connection sends 16 health checks in one write and reads the 16 answers before the
-- next batch, as a pipelining client does; the other clients' latency shows whether it is
-- served before them.
init = function(args)
  local batch = {}
  for i = 1, 16 do
    batch[i] = wrk.format(nil, "/healthz")
  end
  request_bytes = table.concat(batch)
end

request = function()
  return request_bytes
end
