-- The catalogue tables. The service never runs this: scripts/services applies it to a fresh
-- database, and an operator applies it once to a real one. Every statement is idempotent.
--
-- The constraints are the ones a real catalogue wants. The service itself still reads defensively
-- (a null owner, or an album entry without title, description or position, fails the read of its
-- row); the tests that exercise those paths load this file into a schema of their own and drop
-- the NOT NULL constraints there.

CREATE TABLE IF NOT EXISTS images (
  id            text PRIMARY KEY,
  owner         text NOT NULL,
  title         text,            -- null until first changed
  description   text,            -- null until first changed
  created_at    timestamptz,
  updated_at    timestamptz,     -- written once, equal to created_at
  original_name text,
  type          text
);

-- The list page reads one owner's images newest first.
CREATE INDEX IF NOT EXISTS images_owner_created_at ON images (owner, created_at DESC);

-- Albums are made by their owners through the service (/me/albums/), which writes every column
-- below; the id is drawn like an image id.
CREATE TABLE IF NOT EXISTS albums (
  id          text PRIMARY KEY,
  owner       text NOT NULL,
  title       text,
  description text,
  created_at  timestamptz
);

-- A caller's albums, newest first (the album list, the image page's and the image list's choices).
CREATE INDEX IF NOT EXISTS albums_owner_created_at ON albums (owner, created_at DESC);

-- The service keeps an image in an album once and numbers the entries 0..n-1 in their order,
-- but rows written by other means may share a position (they are then shown in whatever order
-- the database returns them), so the key is a surrogate and (album, position) only an index.
-- Deleting an image removes it from every album it was placed in.
CREATE TABLE IF NOT EXISTS album_images (
  entry       bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  album       text NOT NULL REFERENCES albums (id) ON DELETE CASCADE,
  image       text NOT NULL REFERENCES images (id) ON DELETE CASCADE,
  title       text NOT NULL,
  description text NOT NULL,
  position    bigint NOT NULL
);

CREATE INDEX IF NOT EXISTS album_images_album_position ON album_images (album, position);

-- The albums that hold an image (the image page), and deleting an image from every album.
CREATE INDEX IF NOT EXISTS album_images_image ON album_images (image, album);
